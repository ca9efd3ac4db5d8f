#include "runtime/workers.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async_testing.hpp"
#include "runtime/long_work.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Spins until `done` is set or `longest` passed; true when `done` ended it.
bool spin_until(const std::atomic<bool>& done, std::chrono::milliseconds longest) {
  const auto until = Clock::now() + longest;
  while (!done.load() && Clock::now() < until) {
  }
  return done.load();
}

// Workers less one enter a long step one after another, each on a loop of its own and each
// holding its thread until short work on every one of those loops has run: the loops are run
// by the workers left, the later helpers taking on what the earlier ones were lent.
TEST(WorkerPool, RunsALoopWhileItsThreadIsInALongStep) {
  constexpr int threads = 4;
  WorkerPool pool(threads);
  struct State {
    std::atomic<int> in_step{0};
    std::atomic<int> short_ran{0};
    std::atomic<bool> all_ran{false};
    std::atomic<int> ended{0};
  };
  auto state = std::make_shared<State>();
  std::vector<asio::any_io_executor> loops;
  for (int i = 0; i < threads - 1; ++i) {
    auto strand = pool.strand();  // the loops in turn: each long step on a loop of its own
    loops.push_back(loop_executor(strand));
    asio::post(strand, [state] {
      {
        LentLoops lent;
        ++state->in_step;
        spin_until(state->all_ran, 10s);
      }
      ++state->ended;
    });
    const auto deadline = Clock::now() + 10s;
    while (state->in_step.load() <= i && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  }
  for (const auto& loop : loops) {
    asio::post(asio::make_strand(loop), [state] {
      if (++state->short_ran == threads - 1) state->all_ran = true;
    });
  }
  const auto deadline = Clock::now() + 20s;
  while (state->ended.load() < threads - 1 && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(state->in_step.load(), threads - 1);
  EXPECT_TRUE(state->all_ran.load()) << state->short_ran.load() << " of " << threads - 1 << " ran";
}

TEST(WorkerPool, LeavesOneWorkerOutOfTheTurnsOfLongWork) {
  EXPECT_EQ(WorkerPool(1).turns().capacity(), 1u);
  EXPECT_EQ(WorkerPool(2).turns().capacity(), 1u);
  EXPECT_EQ(WorkerPool(8).turns().capacity(), 7u);
}

// Twice as much long work with long steps as there are workers, each holding its worker in a
// long step until a short task has run: the short task runs, on whichever loop it lands, and no
// more long works run at once than there are turns.
TEST(WorkerPool, ShortWorkRunsWhileMoreLongWorkIsAskedForThanThereAreWorkers) {
  constexpr std::size_t threads = 3;
  WorkerPool pool(threads);
  struct State {
    std::atomic<bool> short_ran{false};
    std::atomic<int> running{0};
    std::atomic<int> most_running{0};
    std::atomic<int> ended{0};
  };
  auto state = std::make_shared<State>();
  for (std::size_t i = 0; i < 2 * threads; ++i) {
    asio::co_spawn(
        pool.strand(),
        [](std::shared_ptr<State> s, Turns& turns) -> Task<void> {
          LongWork work(nullptr, &turns);
          co_await work.begin(LongWork::long_text);
          const int now = ++s->running;
          for (int most = s->most_running; now > most && !s->most_running.compare_exchange_weak(most, now);) {
          }
          work.run_long_step([&] { spin_until(s->short_ran, 10s); });
          --s->running;
          work.end();
          ++s->ended;
        }(state, pool.turns()),
        asio::detached);
  }
  // Every long work has started or waits for a turn before the short one is posted.
  const auto deadline = Clock::now() + 10s;
  while (state->running.load() < static_cast<int>(threads) - 1 && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(20ms);
  asio::post(pool.strand(), [state] { state->short_ran = true; });
  while (state->ended.load() < static_cast<int>(2 * threads) && Clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(state->ended.load(), static_cast<int>(2 * threads));
  EXPECT_EQ(state->most_running.load(), static_cast<int>(threads) - 1);
}

TEST(LongWork, ShortWorkTakesNoTurn) {
  Turns turns(1);
  testing::run_on_own_loop([&](asio::io_context&) -> Task<> {
    LongWork work(nullptr, &turns);
    EXPECT_TRUE(co_await work.begin(LongWork::long_text - 1));
    EXPECT_FALSE(work.holds_turn());
    EXPECT_EQ(turns.available(), 1u);
    co_await work.step();
  });
}

// Long work keeps its turn through its steps while its slice lasts, then hands it to the one
// that has waited longest for a turn and queues behind it.
TEST(LongWork, KeepsItsTurnForASliceThenHandsItToTheLongestWaiting) {
  Turns turns(1);
  std::vector<std::string> log;
  Clock::duration second_waited{};
  testing::run_on_own_loop([&](asio::io_context& io) -> Task<> {
    const auto before = Clock::now();
    LongWork first(nullptr, &turns);
    co_await first.begin(LongWork::long_text);
    for (const char* name : {"second", "third"}) {
      asio::co_spawn(
          io,
          [&, name]() -> Task<> {
            LongWork work(nullptr, &turns);
            co_await work.begin(LongWork::long_text);
            if (log.empty()) second_waited = Clock::now() - before;
            log.push_back(name);
            std::this_thread::sleep_for(LongWork::slice);
            co_await work.step();
            log.push_back(std::string(name) + " again");
          },
          asio::detached);
    }
    co_await testing::yield();  // both wait for the turn now
    while (log.empty()) co_await first.step();
    log.push_back("first");
    first.end();
  });
  EXPECT_GE(second_waited, LongWork::slice);
  EXPECT_EQ(log, (std::vector<std::string>{"second", "third", "first", "second again", "third again"}));
  EXPECT_EQ(turns.available(), 1u);
}

}  // namespace
}  // namespace corvane::runtime
