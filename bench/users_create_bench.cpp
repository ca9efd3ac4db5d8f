#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/user/store.hpp"
#include "json/json.hpp"
#include "local_server.hpp"
#include "seeded_redis.hpp"

// POST /users's store step with id reuse on, against the Redis that
// bench/users_create_bench.sh started: 16 creates at once, one of them with a photo whose
// address answers after 5 s, and how long each of the other 15 takes. No object store is
// configured, so photos cost only their download.
namespace corvane {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int quick_creates = 15;
constexpr auto photo_delay = 5s;

Task<http::Response> slow_photo(http::Request&) {
  asio::steady_timer timer(co_await asio::this_coro::executor, photo_delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return http::Response::text(200, "photo");
}

testing::LocalServer& photo_server() {
  static auto* server = new testing::LocalServer(http::Router().route("/slow", http::get(slow_photo)));
  return *server;
}

http::user::SetUser new_user(std::string photo) {
  return {.group = "g",
          .name = "Bench",
          .card = "c",
          .photo1 = std::move(photo),
          .photo2 = "",
          .photo3 = "",
          .cron = "",
          .extra = {}};
}

Task<double> create_ms(http::user::SetUser user) {
  const auto start = Clock::now();
  auto created = co_await http::user::create_user_record(std::move(user));
  if (!created) throw std::runtime_error(created.error().message());
  co_return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

std::future<double> start_create(http::user::SetUser user) {
  return asio::co_spawn(runtime::worker_executor(), create_ms(std::move(user)), asio::use_future);
}

// A tombstone for every create of a round, so that each of them reuses an id.
Status seed_tombstones(int round) {
  for (int i = 0; i <= quick_creates; ++i) {
    const auto id = fmt::format("stone-{}-{}", round, i);
    if (auto set = bench::wait(redis::hset(redis::names::user, id, json::write(http::user::tombstone(1))));
        !set)
      return set;
  }
  return Status();
}

double percentile(std::vector<double> samples, double fraction) {
  std::ranges::sort(samples);
  const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(samples.size()) + 0.999999);
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void QuickCreatesBesideASlowPhoto(benchmark::State& state) {
  if (!bench::open_seeded_redis(state, "bench/users_create_bench.sh",
                                {{"CVN_REDIS_DB", "bench-create"}, {"CVN_MAX_DELETED_USER", "1"}}))
    return;
  const std::string slow_url = fmt::format("http://127.0.0.1:{}/slow", photo_server().port());
  std::vector<double> quick;
  std::vector<double> slow;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto seeded = seed_tombstones(round++); !seeded) {
      state.SkipWithError(seeded.error().message().c_str());
      return;
    }
    state.ResumeTiming();
    auto slowest = start_create(new_user(slow_url));
    // The slow create is under way, its id chosen, when the others arrive.
    std::this_thread::sleep_for(20ms);
    std::vector<std::future<double>> others;
    for (int i = 0; i < quick_creates; ++i) others.push_back(start_create(new_user("")));
    for (auto& one : others) quick.push_back(one.get());
    slow.push_back(slowest.get());
  }
  state.counters["quick_p50_ms"] = percentile(quick, 0.5);
  state.counters["quick_p99_ms"] = percentile(quick, 0.99);
  state.counters["slow_ms"] = percentile(slow, 0.5);
}
BENCHMARK(QuickCreatesBesideASlowPhoto)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
