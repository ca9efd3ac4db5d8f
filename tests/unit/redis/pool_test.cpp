#include "redis/pool.hpp"

#include <gtest/gtest.h>

#include "redis/keys.hpp"
#include "redis/node.hpp"

namespace corvane::redis {
namespace {

TEST(PoolSize, IsFourTimesThePhysicalCoresElseTheAvailableProcessorsAndNeverBelowFour) {
  EXPECT_EQ(pool_max_size(2, 16), 8u);
  EXPECT_EQ(pool_max_size(0, 3), 12u);
  EXPECT_EQ(pool_max_size(0, 0), 4u);
}

TEST(RetrySchedule, WaitsOneToTwoSecondsThenSixtyToOneHundredTwenty) {
  RetrySchedule schedule;
  using std::chrono::milliseconds;
  EXPECT_EQ(schedule.delay(0, 0.0), milliseconds(1000));
  EXPECT_EQ(schedule.delay(0, 0.999), milliseconds(1999));
  EXPECT_EQ(schedule.delay(1, 0.0), milliseconds(60000));
  EXPECT_EQ(schedule.delay(1, 0.5), milliseconds(90000));
  EXPECT_EQ(schedule.delay(64, 0.0), milliseconds(60000));
}

TEST(KeyScheme, JoinsPrefixAndNameWithAColon) {
  EXPECT_EQ(key("corvane", names::card), "corvane:card");
  EXPECT_EQ(key("tamberl", names::position_data), "tamberl:position_data");
  EXPECT_EQ(key("", names::groups), ":groups");
  EXPECT_EQ(key("a:b", names::binding_reverse), "a:b:binding_reverse");
}

}  // namespace
}  // namespace corvane::redis
