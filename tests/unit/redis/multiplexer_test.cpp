#include "redis/multiplexer.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::redis {
namespace {

using namespace std::chrono_literals;
using Clock = Multiplexer<int>::Clock;
const Clock::time_point t0{};

Reply reply(std::string text) {
  Reply r;
  r.type = ReplyType::SimpleString;
  r.text = std::move(text);
  return r;
}

Reply push() {
  Reply r;
  r.type = ReplyType::Push;
  return r;
}

std::optional<int> next(Multiplexer<int>& mux, const Reply& r) {
  auto waiter = mux.on_reply(r);
  EXPECT_TRUE(waiter) << waiter.error().message();
  return waiter ? *waiter : std::nullopt;
}

TEST(Multiplexer, WritesInArrivalOrderAndGivesEachReplyToTheOldestWaiter) {
  Multiplexer<int> mux;
  mux.push(1, "a", 1, t0);
  mux.push(2, "bb", 2, t0);  // ASKING and the command: the waiter wants the second reply
  EXPECT_EQ(mux.take_output(), "abb");
  EXPECT_FALSE(mux.has_output());
  mux.push(3, "c", 1, t0);
  EXPECT_EQ(next(mux, push()), std::nullopt);
  EXPECT_EQ(next(mux, reply("1")), 1);
  EXPECT_EQ(next(mux, reply("OK")), std::nullopt);
  EXPECT_EQ(next(mux, reply("2")), 2);
  EXPECT_EQ(mux.take_output(), "c");
  EXPECT_EQ(next(mux, reply("3")), 3);
  EXPECT_EQ(mux.waiting(), 0u);
}

// The call a sender leaves for the start of its reply is the oldest waiter's, handed out once;
// a waiter that left none, or no waiter at all, gives an empty one.
TEST(Multiplexer, HandsOutTheOldestWaitersCallForTheStartOfItsReplyOnce) {
  Multiplexer<int> mux;
  EXPECT_FALSE(mux.take_begun());
  std::vector<int> begun;
  mux.push(1, "a", 1, t0, [&begun] { begun.push_back(1); });
  mux.push(2, "b", 1, t0);
  mux.push(3, "c", 1, t0, [&begun] { begun.push_back(3); });
  for (int round = 0; round < 2; ++round) {
    if (auto call = mux.take_begun()) call();
  }
  EXPECT_EQ(next(mux, reply("1")), 1);
  EXPECT_FALSE(mux.take_begun());
  EXPECT_EQ(next(mux, reply("2")), 2);
  if (auto call = mux.take_begun()) call();
  EXPECT_EQ(begun, (std::vector<int>{1, 3}));
}

TEST(Multiplexer, AReplyNobodyAskedForIsAProtocolError) {
  Multiplexer<int> mux;
  auto waiter = mux.on_reply(reply("stray"));
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message(), "Redis protocol error: reply without a request");
}

TEST(Multiplexer, FailAllHandsBackEveryWaiterOldestFirstAndDropsTheOutput) {
  Multiplexer<int> mux;
  mux.push(1, "a", 1, t0);
  mux.push(2, "b", 1, t0);
  EXPECT_EQ(mux.fail_all(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(mux.has_output());
  EXPECT_EQ(mux.waiting(), 0u);
}

// The limit is on how long the server has sent nothing while it owes a reply: idle time
// before a request is no silence, and every byte of a reply still arriving starts it again.
TEST(Multiplexer, TheSilenceClockRunsOnlyWhileRepliesAreOwedAndRestartsWithEveryByte) {
  constexpr auto limit = 2s;
  Multiplexer<int> mux;
  EXPECT_EQ(mux.silence_deadline(limit), std::nullopt) << "nothing owed";

  mux.push(1, "a", 1, t0 + 10s);
  EXPECT_EQ(mux.silence_deadline(limit), t0 + 12s) << "the idle ten seconds before do not count";
  mux.push(2, "b", 1, t0 + 11s);
  EXPECT_EQ(mux.silence_deadline(limit), t0 + 12s) << "the older request has waited since 10 s";

  mux.heard(t0 + 11500ms);  // a first piece of the reply to 1
  EXPECT_EQ(mux.silence_deadline(limit), t0 + 13500ms);
  mux.heard(t0 + 13s);  // more of it, after longer than the limit from the request
  EXPECT_EQ(mux.silence_deadline(limit), t0 + 15s);
  EXPECT_EQ(next(mux, reply("1")), 1);
  mux.heard(t0 + 14s);  // the reply to 2 arrives
  EXPECT_EQ(next(mux, reply("2")), 2);
  EXPECT_EQ(mux.silence_deadline(limit), std::nullopt) << "nothing owed any more";

  mux.push(3, "c", 1, t0 + 60s);
  EXPECT_EQ(mux.silence_deadline(limit), t0 + 62s);
  mux.fail_all();
  EXPECT_EQ(mux.silence_deadline(limit), std::nullopt);
}

}  // namespace
}  // namespace corvane::redis
