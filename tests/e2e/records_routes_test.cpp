/*
 * Checks that the record, history and statistics routes require a token, and how they answer
 * without a ClickHouse: records and histories give 501, while the online statistics still give 200
 * with zero counts.
 */
#include <gtest/gtest.h>

#include "cards_fixture.hpp"

namespace corvane::testing {
namespace {

// The service as started here has no ClickHouse.
TEST(RecordAndStatisticsRoutes, MountedBehindTheTokenCheck) {
  CardsService service;
  service.start();
  for (std::string_view target : {"/records?page=1&limit=10", "/histories?user_id=u&time_start=0&time_end=1",
                                  "/statistics/onlines?lifetime_s=60"}) {
    EXPECT_EQ(service.request("GET", target, {}).status, 401u) << target;
    EXPECT_EQ(service.request("POST", target, {}).status, 401u) << target;
    // The same POST gives 401 without a token and 405 with one, so on these routes the token is
    // checked before the method.
    EXPECT_EQ(service.request("POST", target, service.auth()).status, 405u) << target;
  }
  auto records = service.request("GET", "/records?page=1&limit=10", service.auth());
  EXPECT_EQ(records.status, 501u);
  EXPECT_EQ(records.body, "Not implemented");
  EXPECT_EQ(service.request("GET", "/histories?user_id=u&time_start=0&time_end=1", service.auth()).status,
            501u);
  auto onlines = service.request("GET", "/statistics/onlines?lifetime_s=60", service.auth());
  EXPECT_EQ(onlines.status, 200u);
  // Area and fence "0" are listed with a null name even when there is nothing to count.
  EXPECT_EQ(onlines.body, R"({"areas":{"0":{"count":0,"name":null}},"fences":{"0":{"count":0,"name":null}},)"
                          R"("offline":0,"online":0,"total":0})");
}

}  // namespace
}  // namespace corvane::testing
