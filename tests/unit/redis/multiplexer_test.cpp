#include "redis/multiplexer.hpp"

#include <gtest/gtest.h>

namespace corvane::redis {
namespace {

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
  mux.push(1, "a", 1);
  mux.push(2, "bb", 2);  // ASKING and the command: the waiter wants the second reply
  EXPECT_EQ(mux.take_output(), "abb");
  EXPECT_FALSE(mux.has_output());
  mux.push(3, "c", 1);
  EXPECT_EQ(next(mux, push()), std::nullopt);
  EXPECT_EQ(next(mux, reply("1")), 1);
  EXPECT_EQ(next(mux, reply("OK")), std::nullopt);
  EXPECT_EQ(next(mux, reply("2")), 2);
  EXPECT_EQ(mux.take_output(), "c");
  EXPECT_EQ(next(mux, reply("3")), 3);
  EXPECT_EQ(mux.waiting(), 0u);
}

TEST(Multiplexer, AReplyNobodyAskedForIsAProtocolError) {
  Multiplexer<int> mux;
  auto waiter = mux.on_reply(reply("stray"));
  ASSERT_FALSE(waiter);
  EXPECT_EQ(waiter.error().message(), "Redis protocol error: reply without a request");
}

TEST(Multiplexer, FailAllHandsBackEveryWaiterOldestFirstAndDropsTheOutput) {
  Multiplexer<int> mux;
  mux.push(1, "a", 1);
  mux.push(2, "b", 1);
  EXPECT_EQ(mux.fail_all(), (std::vector<int>{1, 2}));
  EXPECT_FALSE(mux.has_output());
  EXPECT_EQ(mux.waiting(), 0u);
}

}  // namespace
}  // namespace corvane::redis
