/*
 * Coroutine tasks on Asio loops compete for one ByteBudget, and the tests read the outcome from a
 * shared log and from the bytes free at the end. Guards live in the coroutine frames, so bytes go
 * back when a task releases its guard, finishes, throws or is destroyed with its loop. The
 * single-loop tests rely on tasks arriving in the order they were spawned, with pauses of
 * different lengths fixing what follows. The threaded test cannot predict an order, so it measures
 * peaks in atomics instead.
 */
#include "runtime/byte_budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_testing.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

using testing::pause;
using testing::yield;

// A task's own exception ends only that task.
void spawn_on(asio::io_context& io, Task<void> task) {
  // The caller is outside the loop, so the task is queued here and starts once the loop runs;
  // spawning order thus becomes arrival order.
  asio::co_spawn(io, std::move(task), asio::detached);
}

// `name` is taken by value so that it lives in the coroutine frame, while `budget` and `log` are
// references and must outlive the task.
Task<void> hold_and_log(ByteBudget& budget, std::vector<std::string>& log, std::string name,
                        std::size_t bytes, std::chrono::milliseconds hold) {
  auto guard = co_await budget.acquire(bytes);
  log.push_back("in " + name);
  co_await pause(hold);
  log.push_back("out " + name);
}

TEST(ByteBudget, WaitersGetInInArrivalOrderAndNoNewcomerOvertakesThem) {
  asio::io_context io;
  ByteBudget budget(10);
  std::vector<std::string> log;
  spawn_on(io, hold_and_log(budget, log, "holder", 6, 20ms));
  // Needs 6 with 4 free, so it waits at the head of the queue and holds back those spawned after
  // it.
  spawn_on(io, hold_and_log(budget, log, "large", 6, 10ms));
  // 4 bytes are free, but "large" came first.
  spawn_on(io, hold_and_log(budget, log, "small", 2, 30ms));
  spawn_on(io, hold_and_log(budget, log, "late", 4, 1ms));
  // Returns as soon as the loop has no work left; the five seconds only bound a test that hangs.
  io.run_for(5s);
  // Once the holder leaves, 10 bytes are free: "large" takes 6 and "small" 2, and "late" needs 4
  // but finds 2. When "large" leaves after 10 ms, 8 are free and "late" gets in and out before the
  // 30 ms of "small" are over.
  EXPECT_EQ(log, (std::vector<std::string>{"in holder", "out holder", "in large", "in small", "out large",
                                           "in late", "out late", "out small"}));
  EXPECT_EQ(budget.available(), 10u);
}

TEST(ByteBudget, ANeedAboveTheBudgetIsCutToItAndWaitsUntilAllIsFree) {
  asio::io_context io;
  ByteBudget budget(10);
  std::vector<std::string> log;
  std::size_t granted = 0;
  spawn_on(io, hold_and_log(budget, log, "small", 1, 10ms));
  // The lambda captures nothing and takes references as parameters: the closure is a temporary
  // that is gone before the task runs, while parameters are kept in the coroutine frame.
  spawn_on(io, [](ByteBudget& b, std::vector<std::string>& seen, std::size_t& bytes) -> Task<void> {
    auto guard = co_await b.acquire(1000);
    seen.push_back("in huge");
    // The guard reports what was granted, 10, and not the 1000 asked for.
    bytes = guard.bytes();
  }(budget, log, granted));
  io.run_for(5s);
  // The cut need is 10 and "small" leaves 9 free, so "huge" waits until that last byte is back.
  EXPECT_EQ(log, (std::vector<std::string>{"in small", "out small", "in huge"}));
  EXPECT_EQ(granted, 10u);
  EXPECT_EQ(budget.available(), 10u);
}

TEST(ByteBudget, ANeedOfNothingNeverWaits) {
  asio::io_context io;
  ByteBudget budget(10);
  std::vector<std::string> log;
  spawn_on(io, hold_and_log(budget, log, "holder", 10, 20ms));
  spawn_on(io, hold_and_log(budget, log, "waiter", 1, 1ms));
  spawn_on(io, hold_and_log(budget, log, "nothing", 0, 1ms));
  io.run_for(5s);
  // "nothing" enters while no byte is free and "waiter" is queued ahead of it, so a need of zero
  // skips both the check for room and the queue.
  EXPECT_EQ(log, (std::vector<std::string>{"in holder", "in nothing", "out nothing", "out holder",
                                           "in waiter", "out waiter"}));
}

TEST(ByteBudget, WhatAHolderGivesBackLetsTheNextWaiterIn) {
  asio::io_context io;
  ByteBudget budget(10);
  std::vector<std::string> log;
  spawn_on(io, [](ByteBudget& b, std::vector<std::string>& seen) -> Task<void> {
    // Two guards of one task, 4 and 6, use up the budget, so "six" has to wait until the second
    // one is released.
    auto kept = co_await b.acquire(4);
    auto given_back = co_await b.acquire(6);
    seen.push_back("in holder");
    co_await pause(10ms);
    given_back.release();
    // A released guard counts 0 bytes, so the sum is 4 + 0. This entry comes before "in six"
    // because the waiter does not run inside release().
    seen.push_back("holder keeps " + std::to_string(kept.bytes() + given_back.bytes()));
    co_await pause(20ms);
    seen.push_back("out holder");
  }(budget, log));
  spawn_on(io, hold_and_log(budget, log, "six", 6, 1ms));
  io.run_for(5s);
  EXPECT_EQ(log,
            (std::vector<std::string>{"in holder", "holder keeps 4", "in six", "out six", "out holder"}));
  EXPECT_EQ(budget.available(), 10u);
}

// The ways a holder can end; the test expects the same budget afterwards from every one.
enum class Exit { returns, throws, moves_the_guard_away, releases_twice, is_abandoned };

// Takes the whole budget and leaves by `exit`.
Task<void> take_all_and_leave(ByteBudget& budget, Exit exit) {
  auto guard = co_await budget.acquire(budget.capacity());
  switch (exit) {
    case Exit::returns:
      co_return;
    case Exit::throws:
      throw std::runtime_error("fault");
    // The bytes pass by move construction and then by move assignment into an empty guard. Three
    // guards are destroyed here, and the two moved-from ones must give back nothing, or the 10
    // bytes would be counted more than once.
    case Exit::moves_the_guard_away: {
      ByteBudget::Guard moved = std::move(guard);
      ByteBudget::Guard again;
      again = std::move(moved);
      co_return;
    }
    // The second release must add nothing. The long pause keeps the frame alive, so the emptied
    // guard is destroyed later, together with the loop, and must add nothing then either.
    case Exit::releases_twice:
      guard.release();
      guard.release();
      co_await pause(1h);
      co_return;
    // The task is still suspended with its guard full when the loop stops running, so the bytes
    // come back only through the destruction of the frame.
    case Exit::is_abandoned:
      co_await pause(1h);
      co_return;
  }
}

TEST(ByteBudget, EveryExitGivesTheBytesBackToTheNextWaiter) {
  for (Exit exit :
       {Exit::returns, Exit::throws, Exit::moves_the_guard_away, Exit::releases_twice, Exit::is_abandoned}) {
    SCOPED_TRACE(static_cast<int>(exit));
    // Declared outside the inner block so that it outlives the loop: guards in frames destroyed
    // with the loop still give their bytes back to it.
    ByteBudget budget(10);
    std::vector<std::string> log;
    {
      asio::io_context leaving;
      spawn_on(leaving, take_all_and_leave(budget, exit));
      leaving.run_for(50ms);
      // Destroying the loop destroys a task still suspended in it.
    }
    EXPECT_EQ(budget.available(), 10u);
    asio::io_context io;
    // Asks for the full 10, so a single byte not given back would leave it waiting and the log
    // empty.
    spawn_on(io, hold_and_log(budget, log, "next", 10, 1ms));
    io.run_for(5s);
    EXPECT_EQ(log, (std::vector<std::string>{"in next", "out next"}));
  }
}

// Tasks on four threads take sizes that do not fit together; the bytes held at once never
// pass the budget, none is refused, and each waiter goes on on its own loop.
Task<void> take_many(ByteBudget& budget, asio::io_context& own, std::atomic<std::size_t>& held,
                     std::atomic<std::size_t>& most, std::atomic<int>& foreign, std::atomic<int>& done,
                     int seed) {
  for (int i = 0; i < 100; ++i) {
    // Sizes run from 1 to 60: seed 3 at i = 5 gives (21 + 65) % 60 = 26, so 27 bytes. None exceeds
    // the budget of 100, so no need is cut and `bytes` equals what the guard holds.
    const std::size_t bytes = 1 + static_cast<std::size_t>((seed * 7 + i * 13) % 60);
    auto guard = co_await budget.acquire(bytes);
    if (!own.get_executor().running_in_this_thread()) ++foreign;
    const std::size_t now = held += bytes;
    // Raises `most` to `now` without losing another thread's higher value: a failed exchange
    // reloads `seen`, and the loop ends once `seen` is no longer below `now`.
    for (std::size_t seen = most; seen < now && !most.compare_exchange_weak(seen, now);) {
    }
    // Suspends while holding the bytes so that other tasks of this loop can overlap with this one.
    co_await yield();
    // Must come before the guard is destroyed at the end of the iteration. Otherwise another task
    // could be let in and add its bytes while these still counted, and `most` would show an excess
    // that never happened.
    held -= bytes;
  }
  ++done;
}

TEST(ByteBudget, TasksOnManyThreadsNeverHoldMoreThanTheBudget) {
  ByteBudget budget(100);
  std::atomic<std::size_t> held{0};
  std::atomic<std::size_t> most{0};
  std::atomic<int> foreign{0};
  std::atomic<int> done{0};
  std::vector<std::unique_ptr<asio::io_context>> loops;
  for (int t = 0; t < 4; ++t) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    for (int k = 0; k < 8; ++k) {
      spawn_on(*loops.back(), take_many(budget, *loops.back(), held, most, foreign, done, t * 8 + k));
    }
  }
  std::vector<std::thread> threads;
  for (auto& loop : loops) {
    // A loop whose tasks all wait in the budget has no work of its own until one is let in.
    threads.emplace_back([&io = *loop, &done] {
      // An io_context that runs out of work is stopped, and later run_for() calls would return at
      // once; the guard keeps it open for tasks let in by other threads.
      auto work = asio::make_work_guard(io);
      // The deadline turns a lost wake-up into a failed count of `done` instead of an endless
      // test.
      const auto until = std::chrono::steady_clock::now() + 30s;
      while (done < 32 && std::chrono::steady_clock::now() < until) io.run_for(10ms);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(done.load(), 32);
  EXPECT_LE(most.load(), 100u);
  // No single task takes more than 60 bytes, so a higher peak needs at least two holders.
  EXPECT_GT(most.load(), 60u);  // several held at once: the budget is shared, not a lock
  EXPECT_EQ(foreign.load(), 0);
  EXPECT_EQ(budget.available(), 100u);
}

}  // namespace
}  // namespace corvane::runtime

namespace corvane::runtime {
namespace {

// A waiter whose requester leaves is out of the queue at once, holding nothing, and those it
// held up behind it get in; one that leaves before it asks does not wait at all.
TEST(ByteBudget, AWaitEndsWhenItsRequesterLeaves) {
  asio::io_context io;
  ByteBudget budget(10);
  Requester leaving;
  Requester gone;
  gone.leave();
  // The hour is never waited out: cancelling the timer further down ends the waits of every task
  // at once.
  asio::steady_timer held(io, std::chrono::hours(1));  // what the guards wait for
  std::vector<std::string> log;
  // The coroutines reach the captures through this closure, so it is a named variable that
  // outlives them; `name` is a parameter and is copied into each frame.
  const auto take = [&](std::string name, std::size_t bytes, const Requester* requester) -> Task<void> {
    auto guard = co_await budget.acquire(bytes, requester);
    // Every task here asks for at least 1 byte, so a guard with 0 bytes means the wait was given
    // up.
    log.push_back(name + (guard.bytes() > 0 ? " in" : " left"));
    // as_tuple delivers the cancellation as a value instead of an exception, so the task ends
    // normally and drops its guard.
    co_await held.async_wait(asio::as_tuple(asio::use_awaitable));
  };
  spawn_on(io, take("holder", 6, nullptr));
  spawn_on(io, take("large", 6, &leaving));
  spawn_on(io, take("small", 4, nullptr));
  spawn_on(io, take("gone", 1, &gone));
  // Runs what is ready and returns, without waiting for the timer, so the queue can be examined
  // while the guards are held.
  io.poll();
  EXPECT_EQ(log, (std::vector<std::string>{"holder in", "gone left"}));
  EXPECT_EQ(budget.waiting(), 2u);
  leaving.leave();
  io.poll();
  // With 6 of 10 held, "small" would have fitted from the start but stood behind "large"; once
  // that one is out, its 4 bytes fit exactly.
  EXPECT_EQ(log, (std::vector<std::string>{"holder in", "gone left", "large left", "small in"}));
  EXPECT_EQ(budget.waiting(), 0u);
  held.cancel();
  io.run();
  EXPECT_EQ(budget.available(), 10u);
}

}  // namespace
}  // namespace corvane::runtime
