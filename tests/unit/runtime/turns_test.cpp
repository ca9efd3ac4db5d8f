#include "runtime/turns.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace corvane::runtime {
namespace {

// Three loops driven by the test's thread, the turns, and those taken on the loops by name.
class TurnsOnLoops : public ::testing::Test {
 protected:
  Turns& make_turns(std::size_t count) { return turns_.emplace(count); }

  // Starts a task on loop `loop` that takes a turn and keeps it under `name`, or notes that
  // it got none.
  void take(std::size_t loop, const std::string& name, const Requester* requester = nullptr) {
    asio::co_spawn(
        loops_[loop],
        [this, name, requester]() -> Task<void> {
          auto turn = co_await turns_->take(requester);
          if (turn.held()) {
            held_[name] = std::move(turn);
          } else {
            left_.insert(name);
          }
        },
        asio::detached);
    settle();
  }
  void release(const std::string& name) {
    held_.at(name).release();
    held_.erase(name);
    settle();
  }
  std::set<std::string> holders() const {
    std::set<std::string> names;
    for (const auto& [name, turn] : held_) names.insert(name);
    return names;
  }
  Turns::Turn& turn(const std::string& name) { return held_.at(name); }
  const std::set<std::string>& left() const { return left_; }

  // Runs what is ready on every loop until nothing is.
  void settle() {
    for (std::size_t ran = 1; ran != 0;) {
      ran = 0;
      for (auto& loop : loops_) ran += loop.poll();
    }
  }

 private:
  std::array<asio::io_context, 3> loops_;
  std::array<asio::executor_work_guard<asio::io_context::executor_type>, 3> guards_{
      asio::make_work_guard(loops_[0]), asio::make_work_guard(loops_[1]), asio::make_work_guard(loops_[2])};
  std::optional<Turns> turns_;
  std::map<std::string, Turns::Turn> held_;
  std::set<std::string> left_;
};

// A second work on a loop waits though a turn is free, while a work on another loop takes it;
// the loop's work gets a turn once the first has given its back.
TEST_F(TurnsOnLoops, GoOnlyToLoopsThatRunNoOtherTurn) {
  Turns& turns = make_turns(2);
  take(0, "a1");
  take(0, "a2");
  EXPECT_EQ(holders(), (std::set<std::string>{"a1"}));
  EXPECT_EQ(turns.available(), 1u);
  take(1, "b1");
  EXPECT_EQ(holders(), (std::set<std::string>{"a1", "b1"}));
  release("a1");
  EXPECT_EQ(holders(), (std::set<std::string>{"a2", "b1"}));
  release("a2");
  release("b1");
  EXPECT_EQ(turns.available(), 2u);
}

// Of the waiters, the first that can take a turn gets it: one whose loop is busy is passed
// over, and one that came later on a free loop is not served before it.
TEST_F(TurnsOnLoops, GoToTheFirstWaiterThatCanTakeOne) {
  make_turns(2);
  take(0, "a1");
  take(1, "b1");
  take(0, "a2");  // waits: no turn is free, and its loop has one
  take(2, "c1");  // waits: no turn is free
  take(2, "c2");
  release("b1");
  EXPECT_EQ(holders(), (std::set<std::string>{"a1", "c1"}));
  release("a1");
  EXPECT_EQ(holders(), (std::set<std::string>{"a2", "c1"}));
  release("c1");
  EXPECT_EQ(holders(), (std::set<std::string>{"a2", "c2"}));
}

// While a work's turn is off its loop, another work of that loop may take a free turn; back on
// the loop, the two count there until both have given theirs back.
TEST_F(TurnsOnLoops, AWorkOffItsLoopLeavesTheLoopToAnother) {
  Turns& turns = make_turns(3);
  take(0, "a1");
  turn("a1").leave_loop();
  take(0, "a2");
  EXPECT_EQ(holders(), (std::set<std::string>{"a1", "a2"}));
  turn("a1").enter_loop();
  release("a2");
  take(0, "a3");
  EXPECT_EQ(holders(), (std::set<std::string>{"a1"})) << "a1 is on its loop again";
  release("a1");
  EXPECT_EQ(holders(), (std::set<std::string>{"a3"}));
  release("a3");
  EXPECT_EQ(turns.available(), 3u);
}

// A turn released while off its loop gives back its turn alone.
TEST_F(TurnsOnLoops, ATurnReleasedOffItsLoopFreesTheLoopOnce) {
  Turns& turns = make_turns(2);
  take(0, "a1");
  turn("a1").leave_loop();
  take(0, "a2");
  release("a1");
  take(0, "a3");
  EXPECT_EQ(holders(), (std::set<std::string>{"a2"})) << "a2 still runs on loop 0";
  EXPECT_EQ(turns.available(), 1u);
  release("a2");
  EXPECT_EQ(holders(), (std::set<std::string>{"a3"}));
}

// A waiter whose requester leaves is out of the line at once, without a turn, and one whose
// requester has left does not wait at all; the turn goes to the next in line.
TEST_F(TurnsOnLoops, AWaitEndsWhenItsRequesterLeaves) {
  Turns& turns = make_turns(1);
  Requester leaving;
  Requester gone;
  gone.leave();
  take(0, "a1");
  take(1, "b1", &leaving);
  take(2, "c1");
  take(2, "c2", &gone);
  EXPECT_EQ(turns.waiting(), 2u);
  EXPECT_EQ(left(), (std::set<std::string>{"c2"}));
  leaving.leave();
  settle();
  EXPECT_EQ(turns.waiting(), 1u);
  EXPECT_EQ(left(), (std::set<std::string>{"b1", "c2"}));
  release("a1");
  EXPECT_EQ(holders(), (std::set<std::string>{"c1"}));
  release("c1");
  EXPECT_EQ(turns.available(), 1u);
}

}  // namespace
}  // namespace corvane::runtime
