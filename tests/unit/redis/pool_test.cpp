#include "redis/pool.hpp"

#include <gtest/gtest.h>

#include "redis/keys.hpp"
#include "redis/node.hpp"

namespace corvane::redis {
namespace {

constexpr const char* two_cores_four_threads =
    "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
    "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
    "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n\n";

TEST(PoolSize, IsFourTimesThePhysicalCores) {
  EXPECT_EQ(count_physical_cores(two_cores_four_threads), 2u);
  EXPECT_EQ(pool_max_size(count_physical_cores(two_cores_four_threads), 16), 8u);
}

TEST(PoolSize, CountsCoresOfEverySocketApart) {
  EXPECT_EQ(count_physical_cores("physical id : 0\ncore id : 0\n\nphysical id : 1\ncore id : 0\n\n"), 2u);
}

TEST(PoolSize, FallsBackToTheAvailableProcessorsAndNeverGoesBelowFour) {
  auto no_cores = count_physical_cores("processor\t: 0\nBogoMIPS\t: 50.00\n\nprocessor\t: 1\n");
  EXPECT_EQ(no_cores, 0u);
  EXPECT_EQ(pool_max_size(no_cores, 3), 12u);
  EXPECT_EQ(pool_max_size(0, 0), 4u);
}

TEST(PoolSize, ReadsTheCgroupQuotaRoundedUp) {
  EXPECT_EQ(cgroup_cpu_limit("150000 100000\n"), 2u);
  EXPECT_EQ(cgroup_cpu_limit("50000 100000"), 1u);
  EXPECT_EQ(cgroup_cpu_limit("max 100000\n"), std::nullopt);
  EXPECT_EQ(cgroup_cpu_limit(""), std::nullopt);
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
