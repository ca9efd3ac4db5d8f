#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "s3/store.hpp"
#include "seeded_redis.hpp"

// The limits of the user routes, against the stores that bench/users_bench.sh started and
// seeded: the HGETALL of the user hash and three 100 KiB PUTs straight to the object store,
// both through our own clients, 16 at a time as from wrk's 16 connections.
namespace corvane {
namespace {

using bench::wait;

bool set_up(benchmark::State& state) {
  static bool ready = false;
  if (ready) return true;
  const char* s3_uri = std::getenv("CVN_S3_URI");
  if (s3_uri == nullptr) {
    state.SkipWithError("CVN_S3_URI is not set; run bench/users_bench.sh");
    return false;
  }
  if (!bench::open_seeded_redis(state, "bench/users_bench.sh", {{"CVN_REDIS_DB", "bench"}})) return false;
  if (auto store = wait(s3::init(std::string(s3_uri))); !store) {
    state.SkipWithError(store.error().message().c_str());
    return false;
  }
  ready = true;
  return true;
}

void HgetallOf10000Users(benchmark::State& state) {
  if (state.thread_index() == 0 && !set_up(state)) return;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto users = wait(redis::hgetall(redis::names::user));
    if (!users) {
      state.SkipWithError(users.error().message().c_str());
      return;
    }
    bytes = 0;
    for (const auto& [id, text] : *users) bytes += id.size() + text.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(HgetallOf10000Users)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5)->Threads(16);

Task<Status> put_three(std::string prefix, std::string photo) {
  for (int slot = 1; slot <= 3; ++slot) {
    auto put = co_await s3::put_object(prefix + "/photo" + std::to_string(slot) + ".jpg", photo);
    if (!put) co_return put;
  }
  co_return Status();
}

// What the store costs a user with three photos, without our digest, Base64 or Redis.
void ThreePuts100KiBToTheStore(benchmark::State& state) {
  if (state.thread_index() == 0 && !set_up(state)) return;
  const std::string photo(100 * 1024, 'p');
  const std::string prefix = "/upload/bench-direct-" + std::to_string(state.thread_index());
  for (auto _ : state) {
    if (auto put = wait(put_three(prefix, photo)); !put) {
      state.SkipWithError(put.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(ThreePuts100KiBToTheStore)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5)->Threads(16);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
