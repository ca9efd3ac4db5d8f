#include <benchmark/benchmark.h>

#include <string>

#include "http/statistics.hpp"
#include "json/json.hpp"
#include "runtime/clock.hpp"
#include "seeded_redis.hpp"

// Against the Redis at CORVANE_TEST_REDIS_URI, seeded by bench/statistics_bench.sh.
namespace corvane {
namespace {

using bench::wait;

bool set_up(benchmark::State& state) {
  return bench::open_seeded_redis(
      state, "bench/statistics_bench.sh",
      {{"CVN_REDIS_DB", "bench-stats"}, {"CVN_TAMBERL_REDIS_DB", "bench-stats-tamberl"}});
}

Task<Result<redis::Pairs>> hgetall_second(std::string_view name) {
  auto conn = co_await redis::get_conn();
  if (!conn) co_return std::move(conn).failure();
  co_return co_await redis::query<redis::Pairs>(
      **conn, redis::Command("HGETALL").arg(redis::key(ENV->tamberl_redis_db, name)));
}

Task<Result<std::optional<std::string>>> get_second(std::string_view name) {
  auto conn = co_await redis::get_conn();
  if (!conn) co_return std::move(conn).failure();
  co_return co_await redis::query<std::optional<std::string>>(
      **conn, redis::Command("GET").arg(redis::key(ENV->tamberl_redis_db, name)));
}

// The reads of one request, one after another as the route makes them.
Task<Result<http::statistics::Inputs>> five_reads() {
  http::statistics::Inputs inputs;
  auto users = co_await redis::hgetall(redis::names::user);
  auto bindings = co_await redis::hgetall(redis::names::binding);
  auto positions = co_await hgetall_second(redis::names::position_data);
  auto areas = co_await get_second(redis::names::areas);
  auto fences = co_await get_second(redis::names::fences);
  if (!users || !bindings || !positions || !areas || !*areas || !fences || !*fences)
    co_return fail("a read failed");
  inputs.users = std::move(*users);
  inputs.bindings = std::move(*bindings);
  inputs.positions = std::move(*positions);
  co_return inputs;
}

// The limit of GET /statistics/onlines: its five reads through our client, 16 at a time as
// from wrk's 16 connections.
void FiveReadsThroughOurClient(benchmark::State& state) {
  if (state.thread_index() == 0 && !set_up(state)) return;
  for (auto _ : state) {
    auto inputs = wait(five_reads());
    if (!inputs) state.SkipWithError(inputs.error().message().c_str());
    benchmark::DoNotOptimize(inputs);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FiveReadsThroughOurClient)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5)->Threads(16);

// The route's own work once the hashes are read: reading the positions, counting, writing.
void CountingAlone(benchmark::State& state) {
  if (!set_up(state)) return;
  auto inputs = wait(five_reads());
  if (!inputs) {
    state.SkipWithError(inputs.error().message().c_str());
    return;
  }
  const auto threshold = http::statistics::online_threshold(runtime::now_ms(), 3600);
  for (auto _ : state) {
    std::string body;
    json::write_value(body, http::statistics::onlines(*inputs, threshold));
    benchmark::DoNotOptimize(body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(CountingAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
