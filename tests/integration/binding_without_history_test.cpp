/*
 * Binds and then unbinds a card with no ClickHouse client set up, and checks that both calls
 * succeed while the captured log holds no line from the history recorder.
 */
#include <gtest/gtest.h>

#include "async_testing.hpp"
#include "binding_fixture.hpp"
#include "http/binding.hpp"

namespace corvane::testing {
namespace {

const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new DebugLog);

TEST(BindingHistory, WithoutClickHouseABindWritesAndLogsNoRow) {
  start_stores({}, false);
  const std::string user = unique_name("unrecorded");
  StdoutCapture capture;
  auto bound = on_worker(http::binding::bind_card(std::nullopt, user, 78, "Name", "User", "op"));
  // The same user is bound again with 0 as the card, which the test takes as unbinding.
  auto unbound = on_worker(http::binding::bind_card(std::nullopt, user, 0, "Name", "User", "op"));
  const std::string log = capture.text();
  ASSERT_TRUE(bound && unbound);
  EXPECT_EQ(*bound, http::binding::BindingResult::Ok);
  EXPECT_EQ(*unbound, http::binding::BindingResult::Ok);
  EXPECT_EQ(log.find("corvane::http::record"), std::string::npos) << log;
}

}  // namespace
}  // namespace corvane::testing
