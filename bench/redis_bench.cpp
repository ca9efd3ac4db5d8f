/*
 * Measures command throughput with many commands in flight. runtime() sets up the environment, the
 * settings, the loop threads and the Redis client once, and has to finish before the first
 * command. run_concurrently() then starts 64 coroutines per iteration and blocks the benchmark
 * thread on a promise that the last one fulfils. The two benchmarks differ only in the call they
 * pass in.
 */
#include <benchmark/benchmark.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <future>
#include <iostream>
#include <thread>

#include "config.hpp"
#include "redis/commands.hpp"

// HSET and HGET through the pool from 64 coroutines at once, against the server (or cluster)
// named by CORVANE_BENCH_REDIS_URI; bench/redis_compare.sh runs it beside redis-benchmark.
namespace corvane::redis {
namespace {

constexpr int concurrency = 64;
// One hash per coroutine, so that on a cluster the load spreads over the masters as
// redis-benchmark's {tag} keys spread it.
const std::array<std::string, concurrency>& bench_keys() {
  // Kept for the whole program, because the coroutines hold string_views into these strings.
  static const auto keys = [] {
    std::array<std::string, concurrency> k;
    for (int i = 0; i < concurrency; ++i) k[static_cast<std::size_t>(i)] = "bench" + std::to_string(i);
    return k;
  }();
  return keys;
}

struct Runtime {
  asio::io_context context;
  // Keeps run() from returning while no coroutine is queued, as between two iterations.
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  std::vector<std::thread> threads;

  asio::any_io_executor executor() { return context.get_executor(); }

  Runtime() {
    // hardware_concurrency() may return 0 when the count is unknown.
    auto count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < count; ++i) threads.emplace_back([this] { context.run(); });
  }
};

Runtime& runtime() {
  // Never deleted: its threads are not joined, and destroying a joinable std::thread ends the
  // program.
  static Runtime* shared = [] {
    auto* r = new Runtime();
    const char* uri = std::getenv("CORVANE_BENCH_REDIS_URI");
    ::setenv("CVN_REDIS_URI", uri ? uri : "redis://127.0.0.1:6379", 1);
    ::setenv("CVN_REDIS_DB", "corvane-bench", 1);
    // The last argument 0 keeps a value that is already set, unlike the 1 in the two calls above.
    for (const char* name : {"CVN_AUTH_SECRET", "CVN_AUTH_USERNAME", "CVN_AUTH_PASSWORD"})
      ::setenv(name, "bench", 0);
    if (!ENV.load()) std::abort();
    std::promise<void> ready;
    asio::co_spawn(r->executor(), init(), [&](std::exception_ptr) { ready.set_value(); });
    // Blocking is fine here, as init() runs on the Runtime's threads and not on this one.
    ready.get_future().wait();
    return r;
  }();
  return *shared;
}

template <typename Call>
void run_concurrently(benchmark::State& state, Call call) {
  auto& rt = runtime();
  // 200000 / 64 = 3125 commands per coroutine. A remainder would be dropped, which is why the item
  // count below multiplies per_task back.
  const std::int64_t per_task = state.range(0) / concurrency;
  std::atomic<std::int64_t> failures = 0;
  for (auto _ : state) {
    std::atomic<int> left = concurrency;
    std::promise<void> done;
    for (int t = 0; t < concurrency; ++t) {
      // name is captured by value because t changes with the loop; the rest outlives the
      // coroutines' work, since the loop body waits for them.
      asio::co_spawn(
          rt.executor(),
          [&, name = std::string_view(bench_keys()[static_cast<std::size_t>(t)])]() -> Task<void> {
            for (std::int64_t i = 0; i < per_task; ++i) {
              // A failure is counted but does not stop the coroutine, so the countdown still
              // reaches zero and the wait ends.
              if (!co_await call(name)) ++failures;
            }
            if (--left == 0) done.set_value();
          },
          asio::detached);
    }
    done.get_future().wait();
  }
  if (failures > 0) state.SkipWithError("Redis commands failed");
  state.SetItemsProcessed(state.iterations() * per_task * concurrency);
}

void hset_bench(benchmark::State& state) {
  run_concurrently(
      state, [](std::string_view name) -> Task<bool> { co_return bool(co_await hset(name, "f", "v")); });
}

void hget_bench(benchmark::State& state) {
  run_concurrently(state,
                   [](std::string_view name) -> Task<bool> { co_return bool(co_await hget(name, "f")); });
}

// Real time, because the work happens on other threads than the one whose CPU time is taken. HSET
// is registered first, so in a full run HGET finds its fields.
BENCHMARK(hset_bench)->Name("HSET")->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(hget_bench)->Name("HGET")->Arg(200000)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane::redis

BENCHMARK_MAIN();
