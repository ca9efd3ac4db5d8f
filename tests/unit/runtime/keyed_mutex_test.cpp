/*
 * Coroutine tasks lock an AsyncMutex, or one key of a KeyedMutex, and suspend while holding it, so
 * that others have the chance to break in. Order is checked through logs on a single loop, and
 * exclusion through counters shared by four threads. A lock belongs to its guard and goes with it,
 * by release() or at the end of its scope. The KeyedMutex tests also watch size(), which follows
 * the keys that are held or waited for.
 */
#include "runtime/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <thread>
#include <vector>

#include "async_testing.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

using testing::pause;
using testing::yield;

// Rethrowing in the completion handler passes a task's exception out of the loop's run call, so it
// cannot go unnoticed.
void spawn_on(asio::io_context& io, Task<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

// Logs `id` on entry and `-id` before leaving, so holders that overlap would break up a pair.
Task<void> hold_and_log(AsyncMutex& mutex, std::vector<int>& order, int id, std::chrono::milliseconds hold) {
  auto guard = co_await mutex.lock();
  order.push_back(id);
  co_await pause(hold);
  order.push_back(-id);
}

TEST(AsyncMutex, WaitersTakeTheLockOneAfterAnotherInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  for (int id = 1; id <= 4; ++id) spawn_on(io, hold_and_log(mutex, order, id, 5ms));
  io.run_for(5s);
  EXPECT_EQ(order, (std::vector<int>{1, -1, 2, -2, 3, -3, 4, -4}));
}

TEST(AsyncMutex, ReleasedGuardLetsTheNextLockInAtOnce) {
  asio::io_context io;
  AsyncMutex mutex;
  bool done = false;
  spawn_on(io, [](AsyncMutex& m, bool& finished) -> Task<void> {
    auto first = co_await m.lock();
    first.release();
    first.release();  // a second release is harmless
    // The same task locks again, so if release() had not freed the mutex it would wait for itself
    // and `finished` would stay false.
    auto second = co_await m.lock();
    AsyncMutex::Guard moved = std::move(second);
    finished = true;
  }(mutex, done));
  io.run_for(5s);
  EXPECT_TRUE(done);
}

// Tasks on four threads update a plain counter with a suspension inside the critical
// section; any overlap would lose updates or show two holders at once.
Task<void> add_under_lock(AsyncMutex& mutex, long& counter, std::atomic<int>& inside,
                          std::atomic<int>& most) {
  for (int i = 0; i < 200; ++i) {
    auto guard = co_await mutex.lock();
    const int now = ++inside;
    // Load and store are two separate steps, which is enough as long as the mutex lets in one task
    // at a time.
    most = std::max(most.load(), now);
    // Reading, suspending and writing back exposes an overlap: two holders that both read 7 would
    // both write 8, and one update would be lost.
    const long seen = counter;
    co_await yield();
    counter = seen + 1;
    // Done before the guard is destroyed at the end of the iteration, so the next holder does not
    // find this one still counted.
    --inside;
  }
}

TEST(AsyncMutex, ExcludesTasksOnOtherThreadsAndResumesEachOnItsOwnLoop) {
  AsyncMutex mutex;
  long counter = 0;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int t = 0; t < 4; ++t) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    for (int k = 0; k < 8; ++k) spawn_on(*loops.back(), add_under_lock(mutex, counter, inside, most));
  }
  std::atomic<int> foreign{0};
  // The waiter below is resumed on its own loop, whichever thread released the lock.
  spawn_on(*loops[0], [](AsyncMutex& m, asio::io_context& own, std::atomic<int>& wrong) -> Task<void> {
    for (int i = 0; i < 50; ++i) {
      auto guard = co_await m.lock();
      if (!own.get_executor().running_in_this_thread()) ++wrong;
    }
  }(mutex, *loops[0], foreign));
  std::vector<std::thread> threads;
  for (auto& loop : loops) threads.emplace_back([&io = *loop] { io.run_for(30s); });
  for (auto& thread : threads) thread.join();
  // Four loops with 8 tasks of 200 rounds make 6400 updates; a smaller total means some were lost.
  EXPECT_EQ(counter, 4 * 8 * 200);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(foreign.load(), 0);
}

TEST(KeyedMutex, OneKeyWaitsForItsHolderWhileOtherKeysGoAhead) {
  asio::io_context io;
  KeyedMutex<std::string> locks;
  std::vector<std::string> order;
  auto holder = [](KeyedMutex<std::string>& l, std::vector<std::string>& log, std::string key,
                   std::chrono::milliseconds hold) -> Task<void> {
    auto guard = co_await l.lock(key);
    log.push_back("in " + key);
    co_await pause(hold);
    log.push_back("out " + key);
  };
  spawn_on(io, holder(locks, order, "a", 50ms));
  spawn_on(io, holder(locks, order, "a", 1ms));
  spawn_on(io, holder(locks, order, "b", 1ms));
  io.run_for(5s);
  // The second "a" stays out for the 50 ms of the first, while "b" comes and goes within that
  // time.
  EXPECT_EQ(order, (std::vector<std::string>{"in a", "in b", "out b", "out a", "in a", "out a"}));
}

TEST(KeyedMutex, KeepsOnlyTheKeysInUse) {
  asio::io_context io;
  KeyedMutex<std::string> locks;
  std::vector<std::size_t> sizes;
  spawn_on(io, [](KeyedMutex<std::string>& l, std::vector<std::size_t>& seen) -> Task<void> {
    auto a = co_await l.lock("a");
    auto b = co_await l.lock("b");
    seen.push_back(l.size());
    // Releasing drops the key at once, although the guard object itself stays in scope.
    a.release();
    seen.push_back(l.size());
    {
      auto again = co_await l.lock("a");
      seen.push_back(l.size());
    }
    b.release();
    seen.push_back(l.size());
  }(locks, sizes));
  io.run_for(5s);
  // The sizes are 2 with "a" and "b" held, 1 without "a", 2 with "a" locked anew, and 0 after the
  // inner scope and the release of "b".
  EXPECT_EQ(sizes, (std::vector<std::size_t>{2, 1, 2, 0}));
}

TEST(KeyedMutex, KeyStaysWhileAWaiterIsQueued) {
  asio::io_context io;
  KeyedMutex<std::string> locks;
  std::vector<std::size_t> sizes;
  spawn_on(io, [](KeyedMutex<std::string>& l, std::vector<std::size_t>& seen) -> Task<void> {
    auto guard = co_await l.lock("k");
    // Gives the second task time to queue for the same key before the size is read.
    co_await pause(20ms);
    seen.push_back(l.size());
  }(locks, sizes));
  spawn_on(io, [](KeyedMutex<std::string>& l, std::vector<std::size_t>& seen) -> Task<void> {
    auto guard = co_await l.lock("k");
    seen.push_back(l.size());
  }(locks, sizes));
  io.run_for(5s);
  // Holder and waiter share one entry, hence the first 1; the second shows the entry still there
  // when the waiter has taken over the lock.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(locks.size(), 0u);
}

}  // namespace
}  // namespace corvane::runtime
