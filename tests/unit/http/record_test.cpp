/*
 * Checks how record requests become ClickHouse query text and how a window of records becomes
 * position queries. A filter turns the set keys into conditions, while page and limit only feed
 * the page arithmetic. For histories, records ordered newest first become parts, each a mac with a
 * start and an end, and each part then becomes one query. The route tests run the real handlers
 * with no ClickHouse configured, which also shows the order of the checks: bad page keys are
 * answered before the absent store is.
 */
#include "http/record.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "run_task.hpp"

namespace corvane::http::record {
namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t u32_max = std::numeric_limits<std::uint32_t>::max();

// A query with the filter keys that `set` gives.
template <typename Set>
RecordsQuery filter(Set set) {
  // Page and limit are set in each query built here, so the expected texts also prove that neither
  // one becomes a condition.
  RecordsQuery query;
  query.page = 3;
  query.limit = 7;
  set(query);
  return query;
}

TEST(RecordFilter, ConditionsInFixedOrderJoinedWithAnd) {
  EXPECT_EQ(build_record_filter(filter([](RecordsQuery&) {})), "");
  EXPECT_EQ(build_record_filter(filter([](RecordsQuery& q) {
              q.mac = 17;
              q.kind = "Set";
            })),
            " where kind = 'Set' and mac = 17");
  // The keys are set in the reverse of the expected order, so the text follows a fixed order and
  // not that of assignment. The sort order adds no condition, and the largest mac is written
  // unsigned in full.
  EXPECT_EQ(build_record_filter(filter([](RecordsQuery& q) {
              q.order = "asc";
              q.time_end = 200;
              q.time_start = 100;
              q.agent_id = "m-1";
              q.agent = "Machine";
              q.mac = u64_max;
              q.user_id = "u1";
              q.kind = "Del";
            })),
            " where kind = 'Del' and user_id = 'u1' and mac = 18446744073709551615 and agent = 'Machine'"
            " and agent_id = 'm-1' and ts >= 100 and ts <= 200");
  // A key that is set to an empty string still filters; only an unset key drops out of the text.
  EXPECT_EQ(build_record_filter(filter([](RecordsQuery& q) { q.kind = ""; })), " where kind = ''");
}

TEST(RecordFilter, QuotesAndBackslashesStayInsideTheLiteral) {
  // Each quote in the value gets a backslash in front, so none of them ends the literal early.
  EXPECT_EQ(build_record_filter(filter([](RecordsQuery& q) { q.user_id = "x' or '1'='1"; })),
            R"( where user_id = 'x\' or \'1\'=\'1')");
  // A lone backslash at the end of a value would escape the closing quote and pull the next
  // condition into the literal, so it is doubled. The two characters \' become four: a doubled
  // backslash, then an escaped quote.
  EXPECT_EQ(build_record_filter(filter([](RecordsQuery& q) {
              q.agent = "a\\";
              q.agent_id = "\\'";
            })),
            R"( where agent = 'a\\' and agent_id = '\\\'')");
}

TEST(RecordFilter, BoundsPastTheSignedRangeStopAtItsEnd) {
  // The ts bounds are compared as signed 64-bit numbers. 9223372036854775808 is the first value
  // that does not fit; converted by wrapping it would turn negative, so it is held at
  // 9223372036854775807 instead.
  EXPECT_EQ(build_record_filter(filter([](RecordsQuery& q) {
              q.time_start = u64_max;
              q.time_end = 9223372036854775808u;
            })),
            " where ts >= 9223372036854775807 and ts <= 9223372036854775807");
  EXPECT_EQ(signed_bound(0), 0);
  EXPECT_EQ(signed_bound(9223372036854775807u), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(signed_bound(9223372036854775808u), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(signed_bound(u64_max), std::numeric_limits<std::int64_t>::max());
}

TEST(SortKeyword, OnlyAscAndDescInAnyCase) {
  EXPECT_EQ(sort_keyword("asc"), "asc");
  EXPECT_EQ(sort_keyword("DESC"), "desc");
  EXPECT_EQ(sort_keyword("AsC"), "asc");
  // The whole text has to match: nothing is trimmed, a prefix is not enough, and text after the
  // keyword is refused, so only the two plain words can reach the query.
  for (std::string_view other : {"", "ascending", "desc ", "desc; drop table x", "de\x13sc", "as"}) {
    EXPECT_EQ(sort_keyword(other), std::nullopt) << other;
  }
}

TEST(Pages, CountsAndOffsetsWithoutWrapping) {
  // A started page counts: 25 rows by 10 need a third page for the last 5, while 30 rows fill
  // three exactly.
  EXPECT_EQ(page_count(25, 10), 3u);
  EXPECT_EQ(page_count(30, 10), 3u);
  EXPECT_EQ(page_count(0, 10), 0u);
  EXPECT_EQ(page_count(u32_max, 1), u32_max);
  EXPECT_EQ(page_count(u32_max, u32_max), 1u);
  // Rounding up as total + limit - 1 would wrap to 0 in 32 bits here, since 4294967295 + 1 does
  // not fit.
  EXPECT_EQ(page_count(u32_max, 2), 2147483648u);
  EXPECT_EQ(page_offset(1, 10), 0u);
  // Pages count from 1, so page 4 by 10 skips 3 * 10 = 30 rows.
  EXPECT_EQ(page_offset(4, 10), 30u);
  // The product needs 64 bits, so one factor has to be widened before the multiplication.
  EXPECT_EQ(page_offset(u32_max, u32_max), std::uint64_t{u32_max - 1} * u32_max);
}

Record rec(std::string kind, std::uint64_t mac, std::int64_t ts) {
  return Record{.kind = std::move(kind),
                .mac = mac,
                .user_id = "u",
                .user_name = "",
                .agent = "",
                .agent_id = "",
                .ts = ts};
}

TEST(HistoryParts, FromTheRecordsOfTheWindowNewestFirst) {
  struct Case {
    const char* what;
    std::vector<Record> records;
    std::vector<Part> parts;
  };
  // Each part is mac, start, end. A "Set" gives the start and a "Del" the end; whatever no record
  // gives is taken from the window, 0 or 3000. So a lone "Del" at 1500 gives 0 to 1500, and the
  // "Odd" record at 500 gives the whole window. A second bind does not end the span of the first.
  // The records come newest first, the parts oldest first.
  const Case cases[] = {
      {"bound and unbound inside", {rec("Del", 17, 2000), rec("Set", 17, 1000)}, {{17, 1000, 2000}}},
      {"bound before, found by the look-back", {rec("Set", 17, 0)}, {{17, 0, 3000}}},
      {"unbound inside, never rebound", {rec("Del", 17, 1500)}, {{17, 0, 1500}}},
      {"two spans",
       {rec("Set", 18, 2500), rec("Del", 17, 2000), rec("Set", 17, 1000)},
       {{17, 1000, 2000}, {18, 2500, 3000}}},
      {"two binds keep one end",
       {rec("Set", 18, 2000), rec("Set", 17, 1000)},
       {{17, 1000, 3000}, {18, 2000, 3000}}},
      {"held at the start, then rebound",
       {rec("Set", 18, 2500), rec("Del", 17, 1000)},
       {{17, 0, 1000}, {18, 2500, 3000}}},
      {"another kind is no bind",
       {rec("Set", 17, 1000), rec("Odd", 19, 500)},
       {{19, 0, 3000}, {17, 1000, 3000}}},
      {"no records", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(history_parts(c.records, 0, 3000), c.parts) << c.what;
}

TEST(HistoryParts, WrittenAsTheLogLineLists) {
  EXPECT_EQ(format_parts({}), "[]");
  EXPECT_EQ(format_parts({{17, 100, 200}, {17, 300, 400}}), "[(17, 100, 200), (17, 300, 400)]");
}

TEST(PositionQuery, AreaBeforeFence) {
  // Part times are signed, so a start before zero keeps its minus sign in the text.
  const Part part{17, -5, 9223372036854775807};
  // The ?fields mark stays in the text as it is; this function does not fill it in.
  EXPECT_EQ(position_query(part, std::nullopt, std::nullopt),
            "select ?fields from position_data where mac = 17 and ts >= -5 and ts <= 9223372036854775807 "
            "order by ts asc");
  EXPECT_EQ(position_query(part, 3, 65535),
            "select ?fields from position_data where mac = 17 and ts >= -5 and ts <= 9223372036854775807"
            " and area = 3 and fence = 65535 order by ts asc");
  // Whether a value is present decides, not what it is: fence 0 is still a condition.
  EXPECT_EQ(position_query({1, 2, 3}, std::nullopt, 0),
            "select ?fields from position_data where mac = 1 and ts >= 2 and ts <= 3 and fence = 0 order by "
            "ts asc");
}

Response call(Task<Response> (*handler)(Request&), std::string target) {
  Request request;
  request.method = "GET";
  request.target = std::move(target);
  return corvane::testing::run(handler(request));
}

// This program never configures ClickHouse.
TEST(RecordRoutes, WithoutClickHouseNotImplemented) {
  // Both queries are complete, so the handlers get past reading them and reach the check for the
  // store. The handlers share one signature, which lets both pairs sit in one list.
  for (auto [handler, target] : {std::pair{&list_records, "/records?page=1&limit=10"},
                                 std::pair{&get_histories, "/histories?user_id=u&time_start=0&time_end=1"}}) {
    auto response = call(handler, target);
    EXPECT_EQ(response.status, 501u) << target;
    EXPECT_EQ(response.body, "Not implemented");
    EXPECT_EQ(response.headers.first("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(RecordRoutes, PageKeysThatCannotPageAreRefusedFirst) {
  // With page and limit both 0 the page is reported, so it is checked first. The answers are 400
  // and not 501 although no store is configured here.
  const std::pair<const char*, const char*> cases[] = {
      {"/records?page=1&limit=0", "limit must be at least 1"},
      {"/records?page=0&limit=10", "page counts from 1"},
      {"/records?page=0&limit=0", "page counts from 1"},
      {"/records?page=1&limit=10&order=sideways", "order must be asc or desc"},
  };
  for (auto [target, reason] : cases) {
    auto response = call(&list_records, target);
    EXPECT_EQ(response.status, 400u) << target;
    EXPECT_EQ(response.body, reason) << target;
    EXPECT_EQ(response.headers.first("content-type"), "text/plain; charset=utf-8");
  }
  // The limit is missing, so reading the query fails before any of the range checks run.
  auto unread = call(&list_records, "/records?page=1");
  EXPECT_EQ(unread.status, 400u);
  EXPECT_TRUE(unread.body.starts_with("Failed to deserialize query string: ")) << unread.body;
}

}  // namespace
}  // namespace corvane::http::record
