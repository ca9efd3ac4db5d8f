/*
 * Drives the binding-record and position-history routes over HTTP against a real ClickHouse
 * database and checks the replies, the refusals and one log line. Suite set-up starts the route
 * server, creates a database of its own and installs the process-wide client that names it. Before
 * each test the tables are dropped and created anew, so a test sees just the rows it inserts. Rows
 * go in through that client, requests go through the shared server, and replies are read back into
 * the route's own types for comparison.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <limits>
#include <optional>

#include "async_testing.hpp"
#include "clickhouse/client.hpp"
#include "clickhouse/init.hpp"
#include "http/record.hpp"
#include "json/json.hpp"
#include "net/url.hpp"
#include "route_testing.hpp"

namespace corvane::http::record {
namespace {

using corvane::testing::on_workers;
using corvane::testing::RouteServer;
using corvane::testing::StdoutCapture;

// Registered while the program's globals are initialised, so it is in place before RUN_ALL_TESTS.
// GoogleTest owns the environment from here on and deletes it itself, so nothing may delete it
// through this pointer.
const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new corvane::testing::DebugLog);

// A row of the position table as the position program writes it.
struct PositionRow {
  // Types and order follow the columns of position_table below: UInt64 is uint64_t, Float32 is
  // float, Array(Float32) is vector<float>. A change to one needs the same change to the other.
  std::uint64_t mac = 0;
  std::int64_t ts = 0;
  double longitude = 0;
  double latitude = 0;
  float height = 0;
  std::uint8_t located_by = 0;
  std::uint8_t battery = 0;
  std::uint8_t sos = 0;
  std::vector<float> custom_data;
  std::uint16_t area = 0;
  std::uint16_t fence = 0;
};
// A new member must be listed here as well, as code that walks the description does not see
// members left out of it.
BOOST_DESCRIBE_STRUCT(PositionRow, (),
                      (mac, ts, longitude, latitude, height, located_by, battery, sos, custom_data, area,
                       fence))

constexpr std::string_view position_table =
    "CREATE TABLE position_data (mac UInt64, ts Int64, longitude Float64, latitude Float64, height Float32, "
    "located_by UInt8, battery UInt8, sos UInt8, custom_data Array(Float32), area UInt16, fence UInt16) "
    "ENGINE = MergeTree ORDER BY (mac, ts)";

// The fields not passed in are the same for all rows, so a filter on agent_id "op" matches
// whatever this builds.
Record row(std::string kind, std::uint64_t mac, std::string user_id, std::int64_t ts) {
  return Record{.kind = std::move(kind),
                .mac = mac,
                .user_id = std::move(user_id),
                .user_name = "name",
                .agent = "User",
                .agent_id = "op",
                .ts = ts};
}

// Parameters are taken by value because this is a coroutine: its frame must own them while it is
// suspended, whereas a reference to a caller's temporary could dangle.
template <typename Row>
Task<Status> insert(clickhouse::Client client, std::string table, std::vector<Row> rows) {
  auto insert = client.insert<Row>(std::move(table));
  if (!insert) co_return insert.failure();
  for (const auto& one : rows) {
    // The first row that fails ends the insert with that row's status, and end() is then not
    // reached.
    if (Status written = insert->write(one); !written) co_return written;
  }
  // A successful write() is not yet the result; the status of the insert as a whole comes from
  // end().
  co_return co_await insert->end();
}

// The whole program shares one database, the one the process-wide client names; every test
// starts from empty tables.
class Records : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    corvane::testing::load_route_env({});
    // Before the first outbound client: serving routes keeps OpenSSL's exit clean-up away.
    server_ = new RouteServer(routes(Router()));
    // The name goes unquoted into CREATE DATABASE and DROP DATABASE, so it has to be a plain
    // identifier; a hyphen in it would not parse.
    database_ = new std::string(corvane::testing::unique_name("corvane_records", '_'));
    // This client names no database, since the one the tests use does not exist until the
    // statement below has run. The process-wide client is a copy bound to it afterwards.
    clickhouse::Client plain(net::Client(runtime::worker_executor()),
                             corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_URL"), "", "");
    ASSERT_TRUE(on_workers(plain.run("CREATE DATABASE " + *database_)));
    clickhouse::CLICKHOUSE_CLIENT.emplace(plain.with_database(*database_));
  }
  static void TearDownTestSuite() { (void)on_workers(client().run("DROP DATABASE IF EXISTS " + *database_)); }

  void SetUp() override {
    // moved_away is the name that two tests rename a table to. If it stayed, the next RENAME would
    // fail because its target exists.
    for (auto table : {"card_binding_records", "position_data", "moved_away"})
      run(fmt::format("DROP TABLE IF EXISTS {}", table));
    on_workers(clickhouse::create_schema(client(), *database_, std::nullopt));
    // The statement has no IF NOT EXISTS, so it relies on the drop above.
    run(std::string(position_table));
  }

  // Valid only once suite set-up has emplaced the process-wide client, as the result of find() is
  // dereferenced unchecked.
  static const clickhouse::Client& client() { return *clickhouse::CLICKHOUSE_CLIENT.find(); }
  // A failed ASSERT_TRUE returns from this helper only. The test is marked as failed, but its next
  // lines still run.
  static void run(std::string statement) {
    auto done = on_workers(client().run(std::move(statement)));
    ASSERT_TRUE(done) << done.error().message();
  }
  static void insert_records(std::vector<Record> rows) {
    ASSERT_TRUE(on_workers(insert(client(), "card_binding_records", std::move(rows))));
  }
  static void insert_positions(std::vector<PositionRow> rows) {
    ASSERT_TRUE(on_workers(insert(client(), "position_data", std::move(rows))));
  }

  static corvane::testing::HttpResponse get(std::string_view target) { return server_->get(target); }

  // The reply of GET /records, read back.
  static PageResponse page(std::string_view target) {
    auto response = get(target);
    EXPECT_EQ(response.status, 200u) << target << ": " << response.body;
    EXPECT_EQ(response.header("content-type"), "application/json");
    auto read = json::read<PageResponse>(response.body);
    EXPECT_TRUE(read) << response.body;
    // A body that cannot be read has already failed the test above; the empty page spares the
    // caller from dereferencing an empty result.
    return read ? *read : PageResponse{};
  }

  // Where the rows of a test have distinct ts, this list shows both which rows came back and in
  // what order.
  static std::vector<std::int64_t> times(const std::vector<Record>& rows) {
    std::vector<std::int64_t> ts;
    for (const auto& one : rows) ts.push_back(one.ts);
    return ts;
  }

  static inline std::string* database_ = nullptr;
  static inline RouteServer* server_ = nullptr;
};

// Compares field by field so that a failure names the one that differs. The braces at the call
// sites read count, pages, current page, page size: 25 rows at 10 a page, on the first, are {25,
// 3, 1, 10}.
void expect_pagination(const PageResponse& page, Pagination expected) {
  EXPECT_EQ(page.pagination.total_count, expected.total_count);
  EXPECT_EQ(page.pagination.total_pages, expected.total_pages);
  EXPECT_EQ(page.pagination.current_page, expected.current_page);
  EXPECT_EQ(page.pagination.items_per_page, expected.items_per_page);
}

// 25 rows, ts 1 to 25; odd ts are binds, ts divisible by 3 are card 17, the rest card 18.
void insert_twenty_five() {
  std::vector<Record> rows;
  for (int ts = 1; ts <= 25; ++ts) rows.push_back(row(ts % 2 ? "Set" : "Del", ts % 3 ? 18 : 17, "u", ts));
  ASSERT_TRUE(
      on_workers(insert(*clickhouse::CLICKHOUSE_CLIENT.find(), "card_binding_records", std::move(rows))));
}

TEST_F(Records, PagesNewestFirstPastTheEnd) {
  insert_twenty_five();
  auto first = page("/records?page=1&limit=10");
  expect_pagination(first, {25, 3, 1, 10});
  EXPECT_EQ(times(first.items), (std::vector<std::int64_t>{25, 24, 23, 22, 21, 20, 19, 18, 17, 16}));
  auto third = page("/records?page=3&limit=10");
  expect_pagination(third, {25, 3, 3, 10});
  EXPECT_EQ(times(third.items), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));
  // A page past the end is an ordinary reply: no items, but the true totals and the page number
  // that was asked for.
  auto past = page("/records?page=4&limit=10");
  expect_pagination(past, {25, 3, 4, 10});
  EXPECT_TRUE(past.items.empty());
  // Both values are the largest 32-bit number. The rows to skip, 4294967294 * 4294967295, exceed
  // the signed 64-bit range, and rounding up the page count as 25 + limit - 1 would wrap to 23 in
  // 32 bits and give 0 pages instead of 1.
  auto far = page("/records?page=4294967295&limit=4294967295");
  expect_pagination(far, {25, 1, 4294967295u, 4294967295u});
  EXPECT_TRUE(far.items.empty());

  EXPECT_EQ(times(page("/records?page=1&limit=3&order=asc").items), (std::vector<std::int64_t>{1, 2, 3}));
  // The order is accepted in upper case too. Page 2 skips 25, 24 and 23.
  EXPECT_EQ(times(page("/records?page=2&limit=3&order=DESC").items), (std::vector<std::int64_t>{22, 21, 20}));
  EXPECT_EQ(get("/records?page=1&limit=10&order=up").status, 400u);
}

TEST_F(Records, FiltersNarrowCountAndPageAlike) {
  insert_twenty_five();
  // Card 17 has the multiples of 3, and of those the odd ones are binds: 3, 9, 15 and 21. That
  // makes 4 rows on 2 pages, and the first holds the newest two.
  auto bound17 = page("/records?page=1&limit=2&kind=Set&mac=17");
  expect_pagination(bound17, {4, 2, 1, 2});
  EXPECT_EQ(times(bound17.items), (std::vector<std::int64_t>{21, 15}));
  EXPECT_EQ(bound17.items.front(), row("Set", 17, "u", 21));
  // An empty kind is still a filter, not a missing one: it matches no row here, and no rows make 0
  // pages.
  expect_pagination(page("/records?page=1&limit=10&kind="), {0, 0, 1, 10});
  // Both bounds are inclusive, so 5 and 7 are in the result.
  EXPECT_EQ(times(page("/records?page=1&limit=10&time_start=5&time_end=7").items),
            (std::vector<std::int64_t>{7, 6, 5}));
  // Bounds beyond the signed range are no bound at all, not a bound in the past.
  expect_pagination(page("/records?page=1&limit=10&time_end=18446744073709551615"), {25, 3, 1, 10});
  // This is 2^63, one past the largest signed 64-bit value. Wrapped to signed it would be the
  // lowest time and hide all 25 rows.
  expect_pagination(page("/records?page=1&limit=10&time_end=9223372036854775808"), {25, 3, 1, 10});
  // As a start the same value must shut out all rows; wrapped to the lowest time it would let all
  // of them in.
  expect_pagination(page("/records?page=1&limit=10&time_start=9223372036854775808"), {0, 0, 1, 10});
}

TEST_F(Records, FilterValuesAreMatchedAsText) {
  // Quotes and backslashes would end or escape a string literal if pasted into the statement, and
  // "?" could pass for a placeholder. As all rows share one agent_id, only an exact match on
  // user_id can give a count of 1.
  const std::vector<std::string> ids = {"a'b", "a\\b", "a\\'b", "'", "\\", "\\'", "x' or '1'='1", "?", "u"};
  std::vector<Record> rows;
  for (std::size_t i = 0; i < ids.size(); ++i)
    rows.push_back(row("Set", i, ids[i], static_cast<std::int64_t>(i)));
  insert_records(rows);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto found = page("/records?page=1&limit=20&user_id=" + net::percent_encode(ids[i]) +
                      "&agent_id=" + net::percent_encode("op"));
    expect_pagination(found, {1, 1, 1, 20});
    ASSERT_EQ(found.items.size(), 1u) << ids[i];
    EXPECT_EQ(found.items.front(), rows[i]);
  }
  // Pasted between quotes this would read kind='Set' or 1=1 or kind='' and return all nine rows;
  // as plain text it equals no kind.
  expect_pagination(page("/records?page=1&limit=20&kind=" + net::percent_encode("Set' or 1=1 or kind='")),
                    {0, 0, 1, 20});
}

TEST_F(Records, RefusedWithoutTokenOrPageAndFailedQueriesAnswered) {
  EXPECT_EQ(server_->get("/records?page=1&limit=10", {}, false).status, 401u);
  EXPECT_EQ(server_->get("/histories?user_id=u&time_start=0&time_end=1", {}, false).status, 401u);
  auto zero = get("/records?page=1&limit=0");
  EXPECT_EQ(zero.status, 400u);
  EXPECT_EQ(zero.body, "limit must be at least 1");

  // With the binding records gone both routes must fail, although position_data is still there: a
  // history needs the bindings first. The reply is then plain text, not JSON.
  run("RENAME TABLE card_binding_records TO moved_away");
  for (auto target : {"/records?page=1&limit=10", "/histories?user_id=u&time_start=0&time_end=1"}) {
    auto failed = get(target);
    EXPECT_EQ(failed.status, 500u) << target;
    EXPECT_TRUE(failed.body.starts_with("failed to query clickhouse: ")) << failed.body;
    EXPECT_EQ(failed.header("content-type"), "text/plain; charset=utf-8");
  }
}

// Card `mac` reports every 500 ms from 0 to 3500, its number as its longitude; area and fence
// change with the time.
std::vector<PositionRow> track(std::uint64_t mac) {
  std::vector<PositionRow> rows;
  // Gives 8 rows. With n = ts / 500, area is n % 3 and fence is n % 2, so area 2 together with
  // fence 1 occurs only at n = 5, ts 2500.
  for (std::int64_t ts = 0; ts <= 3500; ts += 500) {
    rows.push_back(PositionRow{.mac = mac,
                               .ts = ts,
                               .longitude = static_cast<double>(mac),
                               .latitude = 30.25,
                               .height = 0.1f,
                               .located_by = 1,
                               .battery = 90,
                               .sos = 0,
                               .custom_data = {1.5f},
                               .area = static_cast<std::uint16_t>(ts / 500 % 3),
                               .fence = static_cast<std::uint16_t>(ts / 500 % 2)});
  }
  return rows;
}

TEST_F(Records, HistoriesFollowTheCardsTheUserHeld) {
  // An end time beyond the signed range is expected to show up in the parts as this value.
  constexpr std::int64_t forever = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* user;
    std::vector<Record> records;  // cards 1 and 2 of this user
    // The rest of the query string after "time_start=": it begins with the start time and goes on
    // with the end and any filters.
    std::string window;
    std::vector<std::pair<std::uint64_t, std::int64_t>> items;  // card, ts
    std::vector<Part> parts;                                    // none: no log line
  };
  // A part is a span in which the user held a card, cut to the window, with both ends included. In
  // "card-change" card 1 is held from 1200 to 1800, which takes in only its report at 1500, and
  // card 2 from 2200 to the window's end at 3000, which takes in 2500 and 3000. Area and fence
  // select among the items but leave the parts as they are.
  const std::vector<Case> cases = {
      {"bound-inside",
       {row("Set", 1, "", 1500), row("Del", 1, "", 2500)},
       "1000&time_end=3000",
       {{1, 1500}, {1, 2000}, {1, 2500}},
       {{1, 1500, 2500}}},
      {"bound-before",
       {row("Set", 1, "", 500)},
       "1000&time_end=3000",
       {{1, 1000}, {1, 1500}, {1, 2000}, {1, 2500}, {1, 3000}},
       {{1, 1000, 3000}}},
      {"unbound-before", {row("Set", 1, "", 200), row("Del", 1, "", 500)}, "1000&time_end=3000", {}, {}},
      {"no-records", {}, "1000&time_end=3000", {}, {}},
      {"unbound-inside",
       {row("Set", 1, "", 200), row("Del", 1, "", 1500)},
       "1000&time_end=3000",
       {{1, 1000}, {1, 1500}},
       {{1, 1000, 1500}}},
      {"card-change",
       {row("Set", 1, "", 1200), row("Del", 1, "", 1800), row("Set", 2, "", 2200)},
       "1000&time_end=3000",
       {{1, 1500}, {2, 2500}, {2, 3000}},
       {{1, 1200, 1800}, {2, 2200, 3000}}},
      {"area", {row("Set", 1, "", 500)}, "1000&time_end=3000&area=1", {{1, 2000}}, {{1, 1000, 3000}}},
      {"area-and-fence",
       {row("Set", 1, "", 500)},
       "0&time_end=3500&fence=1&area=2",
       {{1, 2500}},
       {{1, 500, 3500}}},
      {"to-the-end-of-time",
       {row("Set", 1, "", 500)},
       "1000&time_end=18446744073709551615",
       {{1, 1000}, {1, 1500}, {1, 2000}, {1, 2500}, {1, 3000}, {1, 3500}},
       {{1, 1000, forever}}},
  };
  // User i's cards 1 and 2 are 10 i + 1 and 10 i + 2, each with a track of its own.
  auto card_of = [](std::size_t i, std::uint64_t card) { return 10 * (i + 1) + card; };
  std::vector<Record> records;
  std::vector<PositionRow> positions;
  // All cases are stored before the first request, so each reply has to leave out the other users'
  // rows.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (Record one : cases[i].records) {
      one.user_id = cases[i].user;
      one.mac = card_of(i, one.mac);
      records.push_back(std::move(one));
    }
    // Both cards get a track even where the case binds one or none, so a card the user did not
    // hold would show up as extra items.
    for (std::uint64_t card : {1, 2}) {
      auto rows = track(card_of(i, card));
      positions.insert(positions.end(), rows.begin(), rows.end());
    }
  }
  insert_records(records);
  insert_positions(positions);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Must start before the request, because the line with the parts is logged while it is being
    // served.
    StdoutCapture capture;
    auto response = get(fmt::format("/histories?user_id={}&time_start={}", c.user, c.window));
    const std::string log = capture.text();
    ASSERT_EQ(response.status, 200u) << c.user << ": " << response.body;
    EXPECT_EQ(response.header("content-type"), "application/json");
    auto history = json::read<History>(response.body);
    ASSERT_TRUE(history) << response.body;
    EXPECT_EQ(history->user_id, c.user);
    std::vector<std::pair<std::uint64_t, std::int64_t>> items, expected;
    // History items carry no card number, so it is recovered from the longitude, where track() put
    // it; whole numbers this small are exact in a double.
    for (const auto& item : history->items)
      items.emplace_back(static_cast<std::uint64_t>(item.longitude), item.ts);
    for (auto [card, ts] : c.items) expected.emplace_back(card_of(i, card), ts);
    // Comparing the vectors checks the order as well: ascending time, across a change of card too.
    EXPECT_EQ(items, expected) << c.user;

    if (c.parts.empty()) {
      EXPECT_EQ(log.find("Generate user history parts"), std::string::npos) << c.user << ": " << log;
      continue;
    }
    std::vector<Part> parts = c.parts;
    for (Part& part : parts) part.card = card_of(i, part.card);
    // The newline in the pattern pins the end of the list, so a further part after the expected
    // ones would not match.
    EXPECT_NE(log.find(fmt::format(" INFO corvane::http::record: Generate user history parts {} {}\n", c.user,
                                   format_parts(parts))),
              std::string::npos)
        << c.user << ": " << log;
  }
}

TEST_F(Records, HistoryItemsPassThroughUnchanged) {
  insert_records({row("Set", 5, "walker", 0)});
  insert_positions({PositionRow{.mac = 5,
                                .ts = 10,
                                .longitude = 120.123456789,
                                .latitude = -30.5,
                                .height = 0.1f,
                                .located_by = 2,
                                .battery = 255,
                                .sos = 1,
                                .custom_data = {1.5f, -0.25f},
                                .area = 1,
                                .fence = 2}});
  auto response = get("/histories?user_id=walker&time_start=0&time_end=100");
  // Compared as text to pin field order and number format: the float 0.1f must not appear widened
  // as 0.10000000149011612, and the 8-bit 255 must be a number, not a character. Area and fence
  // are stored but not returned.
  EXPECT_EQ(
      response.body,
      R"({"user_id":"walker","items":[{"ts":10,"longitude":120.123456789,"latitude":-30.5,"height":0.1,)"
      R"("located_by":2,"battery":255,"sos":1,"custom_data":[1.5,-0.25]}]})");

  // Here the bindings stay readable and only the positions are gone, so the failure comes from the
  // position query.
  run("RENAME TABLE position_data TO moved_away");
  auto failed = get("/histories?user_id=walker&time_start=0&time_end=100");
  EXPECT_EQ(failed.status, 500u);
  EXPECT_TRUE(failed.body.starts_with("failed to query clickhouse: ")) << failed.body;
}

}  // namespace
}  // namespace corvane::http::record
