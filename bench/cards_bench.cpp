#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "redis/sync_card_positions.hpp"
#include "seeded_redis.hpp"

// Against the Redis at CORVANE_TEST_REDIS_URI, seeded by bench/cards_bench.sh.
namespace corvane {
namespace {

constexpr std::size_t positions = 10'000;

using bench::wait;

bool set_up(benchmark::State& state) {
  static bool ready = false;
  if (ready) return true;
  if (!bench::open_seeded_redis(state, "bench/cards_bench.sh",
                                {{"CVN_TAMBERL_REDIS_DB", "bench-tamberl"}, {"CVN_REDIS_DB", "bench"}}))
    return false;

  redis::Command seed("HSET");
  seed.arg(redis::key(ENV->tamberl_redis_db, redis::names::position_data));
  for (std::size_t mac = 100'000; mac < 100'000 + positions; ++mac) {
    seed.arg(mac).arg(
        fmt::format(R"({{"area":1,"fence":2,"battery":{},"ts":{}}})", mac % 100, 1'700'000'000'000 + mac));
  }
  auto seeded = wait([](redis::Command command) -> Task<Status> {
    auto conn = co_await redis::get_conn();
    if (!conn) co_return std::move(conn).failure();
    co_return co_await redis::exec(**conn, std::move(command));
  }(std::move(seed)));
  if (!seeded) {
    state.SkipWithError(seeded.error().message().c_str());
    return false;
  }
  wait(redis::copy_card_positions());  // creates the cards
  ready = true;
  return true;
}

// One pass of the card-status copy task over 10,000 positions. Every pass after the first
// updates existing cards: one HGET and one HSET per position, plus the HGETALL.
void CopyPassOver10000Positions(benchmark::State& state) {
  if (!set_up(state)) return;
  for (auto _ : state) wait(redis::copy_card_positions());
  state.counters["redis_commands_per_s"] =
      benchmark::Counter(2 * positions + 1, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(CopyPassOver10000Positions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

// The limit of GET /cards: the HGETALL of the card hash (seeded by bench/cards_bench.sh under
// the prefix "bench") through our client, 16 at a time as from wrk's 16 connections.
void HgetallOf10000Cards(benchmark::State& state) {
  if (state.thread_index() == 0 && !set_up(state)) return;
  for (auto _ : state) {
    auto cards = wait(redis::hgetall(redis::names::card));
    benchmark::DoNotOptimize(cards);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(HgetallOf10000Cards)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5)->Threads(16);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
