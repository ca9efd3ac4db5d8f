// What the async locks cost: an uncontended lock and release of AsyncMutex and of one key of
// KeyedMutex (the key's entry made and dropped each time), and a hand-over between two tasks
// on one loop (the waiter resumed through a post).
#include <benchmark/benchmark.h>

#include <boost/asio/io_context.hpp>
#include <string>

#include "runtime/keyed_mutex.hpp"

namespace corvane::runtime {
namespace {

template <typename Body>
void run_loop(benchmark::State& state, Body body) {
  asio::io_context io(1);
  asio::co_spawn(io, body(state), asio::detached);
  io.run();
}

void BM_AsyncMutexUncontended(benchmark::State& state) {
  AsyncMutex mutex;
  run_loop(state, [&mutex](benchmark::State& s) -> Task<void> {
    for (auto _ : s) {
      auto guard = co_await mutex.lock();
      benchmark::DoNotOptimize(guard);
    }
  });
}
BENCHMARK(BM_AsyncMutexUncontended);

void BM_KeyedMutexUncontended(benchmark::State& state) {
  KeyedMutex<std::string> locks;
  const std::string key = "machine-serial-0001";
  run_loop(state, [&](benchmark::State& s) -> Task<void> {
    for (auto _ : s) {
      auto guard = co_await locks.lock(key);
      benchmark::DoNotOptimize(guard);
    }
  });
}
BENCHMARK(BM_KeyedMutexUncontended);

Task<void> alternate(AsyncMutex& mutex, benchmark::State* state, int& rounds) {
  for (;;) {
    auto guard = co_await mutex.lock();
    if (state != nullptr && !state->KeepRunning()) {
      rounds = -1;
      co_return;
    }
    if (rounds < 0) co_return;
    ++rounds;
  }
}

// Each iteration is a round trip: the lock passes to the queued task and back.
void BM_AsyncMutexHandOver(benchmark::State& state) {
  AsyncMutex mutex;
  int rounds = 0;
  asio::io_context io(1);
  asio::co_spawn(io, alternate(mutex, &state, rounds), asio::detached);
  asio::co_spawn(io, alternate(mutex, nullptr, rounds), asio::detached);
  io.run();
}
BENCHMARK(BM_AsyncMutexHandOver);

}  // namespace
}  // namespace corvane::runtime

BENCHMARK_MAIN();
