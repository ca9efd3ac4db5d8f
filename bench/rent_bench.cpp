#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>

#include "clickhouse/init.hpp"
#include "http/record_writer.hpp"
#include "runtime/clock.hpp"
#include "runtime/global.hpp"
#include "runtime/keyed_mutex.hpp"
#include "seeded_redis.hpp"

// The store round trips of one rent check, without HTTP, from as many threads as
// bench/rent_bench.sh has connections: the limit that POST /rent is measured against. Run
// by that script, which starts Redis and ClickHouse and names them in the environment.
namespace corvane {
namespace {

using bench::wait;

bool set_up(benchmark::State& state) {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [&] {
    const char* clickhouse_uri = std::getenv("BENCH_CLICKHOUSE_URI");
    if (clickhouse_uri == nullptr ||
        !bench::open_seeded_redis(state, "bench/rent_bench.sh", {{"CVN_REDIS_DB", "bench-limit"}}))
      return;
    ready = static_cast<bool>(wait(clickhouse::init(clickhouse_uri)));
  });
  if (!ready) state.SkipWithError("run bench/rent_bench.sh");
  return ready;
}

std::atomic<std::uint64_t> next_id{1};

constinit runtime::Global<runtime::AsyncMutex> BIND_LOCK{"bench bind lock"};

Task<void> lookups(std::string user) {
  (void)co_await redis::hget(redis::names::binding, user);
  (void)co_await redis::hget(redis::names::user, user);
}

Task<void> bind_commands(std::string user, std::uint64_t mac) {
  (void)co_await redis::hget(redis::names::binding, user);
  (void)co_await redis::hget(redis::names::binding_reverse, mac);
  (void)co_await redis::hset(redis::names::binding, user, mac);
  (void)co_await redis::hset(redis::names::binding_reverse, mac, user);
}

Task<void> locked_bind_commands(std::string user, std::uint64_t mac) {
  auto lock = co_await BIND_LOCK.get_or_init([] { return runtime::AsyncMutex(); }).lock();
  co_await bind_commands(std::move(user), mac);
}

Task<void> insert_row(std::string user, std::uint64_t mac) {
  // Apart from the co_await: g++ 12 destroys an aggregate temporary of a co_await operand twice.
  http::record::Record row{.kind = "Set",
                           .mac = mac,
                           .user_id = std::move(user),
                           .user_name = "Bench",
                           .agent = "Machine",
                           .agent_id = "M1",
                           .ts = runtime::now_ms()};
  co_await http::record::insert_card_binding_record(std::move(row));
}

enum class Part { Lookups, Bind, LockedBind, Insert, Everything, EverythingLocked };

Task<void> rent_round_trips(Part part) {
  const std::uint64_t id = next_id.fetch_add(1);
  std::string user = fmt::format("limit-{}", id);
  const std::uint64_t mac = 7'000'000'000 + id;
  if (part == Part::Lookups || part == Part::Everything || part == Part::EverythingLocked)
    co_await lookups(user);
  if (part == Part::Bind || part == Part::Everything) co_await bind_commands(user, mac);
  if (part == Part::LockedBind || part == Part::EverythingLocked) co_await locked_bind_commands(user, mac);
  if (part == Part::Insert || part == Part::Everything || part == Part::EverythingLocked) {
    co_await insert_row(std::move(user), mac);
  }
}

void RentRoundTrips(benchmark::State& state) {
  if (!set_up(state)) return;
  const auto part = static_cast<Part>(state.range(0));
  for (auto _ : state) wait(rent_round_trips(part));
  state.SetItemsProcessed(state.iterations());
}

constexpr int connections = 64;

// 0: HGET binding + HGET user; 1: the bind's four commands; 2: the same under one process-wide
// lock; 3: one single-row insert; 4: all of a rent check's round trips; 5: the same with the lock.
BENCHMARK(RentRoundTrips)
    ->ArgName("part")
    ->DenseRange(0, 5)
    ->UseRealTime()
    ->MinTime(3)
    ->Threads(connections)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
