#include "runtime/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <thread>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// A pool whose watchdog runs on a loop of the test's own, as start-up runs it on the main thread.
struct WatchedPool {
  explicit WatchedPool(std::size_t threads) : pool(threads) {
    pool.watch(watch_loop.get_executor());
    watcher = std::thread([this] { watch_loop.run(); });
  }
  ~WatchedPool() {
    pool.stop();
    watcher.join();
  }

  WorkerPool pool;
  asio::io_context watch_loop;
  std::thread watcher;
};

// Whether work queued behind a long piece of work on one loop ran while that work went on.
// The long work ends as soon as it sees the queued work done, or after `longest`.
bool queued_work_runs_while_one_worker_is_busy(WorkerPool& pool, std::chrono::milliseconds longest) {
  auto& loop = pool.context();
  // Shared with the posted work: the queued work may run only after this function returned.
  struct Flags {
    std::atomic<bool> ran{false};
    std::atomic<bool> ran_while_busy{false};
    std::atomic<bool> busy_done{false};
  };
  auto flags = std::make_shared<Flags>();
  asio::post(loop, [flags, longest] {
    const auto until = std::chrono::steady_clock::now() + longest;
    while (!flags->ran.load() && std::chrono::steady_clock::now() < until) {
    }
    flags->ran_while_busy = flags->ran.load();
    flags->busy_done = true;
  });
  asio::post(loop, [flags] { flags->ran = true; });
  while (!flags->busy_done.load()) std::this_thread::sleep_for(1ms);
  return flags->ran_while_busy.load();
}

TEST(WorkerPool, AnIdleWorkerRunsWhatWaitsBehindABusyOne) {
  WatchedPool watched(2);
  EXPECT_TRUE(queued_work_runs_while_one_worker_is_busy(watched.pool, 5s));
  // The helper goes back to its own loop: the next stall is helped again.
  EXPECT_TRUE(queued_work_runs_while_one_worker_is_busy(watched.pool, 5s));
}

TEST(WorkerPool, WithoutTheWatchdogWorkWaitsForItsOwnLoop) {
  WorkerPool pool(2);
  EXPECT_FALSE(queued_work_runs_while_one_worker_is_busy(pool, 200ms));
}

TEST(WorkerPool, LoopsAreHandedOutInTurn) {
  WorkerPool pool(3);
  auto* first = &pool.context();
  auto* second = &pool.context();
  auto* third = &pool.context();
  EXPECT_NE(first, second);
  EXPECT_NE(second, third);
  EXPECT_NE(first, third);
  EXPECT_EQ(&pool.context(), first);
}

}  // namespace
}  // namespace corvane::runtime
