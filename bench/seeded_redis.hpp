#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "config.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "run_task.hpp"
#include "runtime/workers.hpp"

// The set-up of the benches that run our code against the Redis a bench script started and
// seeded (CORVANE_TEST_REDIS_URI).
namespace corvane::bench {

template <typename T>
T wait(Task<T> task) {
  return testing::run_on(runtime::worker_executor(), std::move(task));
}

// Loads Env with the bench login and `settings`, then opens the Redis pool, once per program.
// The benchmark is skipped, pointing at `script`, when no Redis is named.
inline bool open_seeded_redis(benchmark::State& state, std::string_view script,
                              std::initializer_list<std::pair<const char*, const char*>> settings) {
  static bool open = false;
  if (open) return true;
  const char* uri = std::getenv("CORVANE_TEST_REDIS_URI");
  if (uri == nullptr) {
    state.SkipWithError(fmt::format("CORVANE_TEST_REDIS_URI is not set; run {}", script).c_str());
    return false;
  }
  for (const char* name : {"CVN_AUTH_SECRET", "CVN_AUTH_USERNAME", "CVN_AUTH_PASSWORD"})
    ::setenv(name, "bench", 1);
  for (const auto& [name, value] : settings) ::setenv(name, value, 1);
  if (!ENV.load()) return false;
  redis::REDIS_POOL.emplace(redis::RedisManager(uri), redis::pool_max_size());
  open = true;
  return true;
}

}  // namespace corvane::bench
