/*
 * Runs the ClickHouse client against a real test server: typed inserts and reads, bound
 * parameters, error texts, credentials and the choice of database. The fixture gives each test a
 * database of its own and a client tied to it, while a second client without a database creates
 * and drops it. Tests that need the record table first run create_schema, then insert through the
 * fixture's helper and read back through query. The last tests build their own clients, because
 * they vary the credentials or the URL.
 */
#include "clickhouse/client.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../../unit/clickhouse/rows.hpp"
#include "clickhouse/init.hpp"
#include "clickhouse_testing.hpp"

namespace corvane::clickhouse {
namespace {

using corvane::testing::run;
using testing::HistoryItem;
using testing::Record;

class ClickHouseClient : public ::testing::Test {
 protected:
  void SetUp() override {
    database_ = corvane::testing::unique_name("corvane_client", '_');
    // Created through the client that names no database, because ClickHouse refuses statements
    // sent with a database that does not exist yet.
    ASSERT_TRUE(run(plain().run("CREATE DATABASE " + database_)));
    client_ = plain().with_database(database_);
  }
  // IF EXISTS lets the teardown pass when SetUp failed before the database was made, and the
  // result is dropped because the test's outcome is already settled.
  void TearDown() override { (void)run(plain().run("DROP DATABASE IF EXISTS " + database_)); }

  static Client plain() { return testing::plain_client(); }

  // Opens an insert, writes the rows one by one and returns the outcome of end(), where the
  // server's verdict arrives. The first failed step returns at once, so end() is not reached after
  // a failed write.
  Status insert(const std::vector<Record>& rows) {
    auto insert = client_->insert<Record>("card_binding_records");
    if (!insert) return insert.failure();
    for (const auto& row : rows) {
      if (Status written = insert->write(row); !written) return written;
    }
    return run(insert->end());
  }

  std::string database_;
  std::optional<Client> client_;
};

TEST_F(ClickHouseClient, InsertsRecordsAndReadsThemBack) {
  run(create_schema(*client_, database_, std::nullopt));
  // The rows cover the largest mac, the largest and a negative ts, empty strings, non-ASCII text
  // and control characters. Sorted by ts they come back as -1, 1700000000000 and the maximum,
  // hence the order rows[1], rows[0], rows[2] below.
  std::vector<Record> rows = {
      {"Set", 17, "5f1b2c3d4e5f6a7b8c9d0e1f", "张三", "Machine", "m-001", 1700000000000},
      {"Del", std::numeric_limits<std::uint64_t>::max(), "u2", "", "User", "op", -1},
      {"Set", 0, "", "line\nbreak\ttab", "", "", std::numeric_limits<std::int64_t>::max()},
  };
  ASSERT_TRUE(insert(rows));

  auto read = run(client_->query("select ?fields from card_binding_records order by ts").fetch_all<Record>());
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, (std::vector<Record>{rows[1], rows[0], rows[2]}));

  auto count = run(client_->query("select count() from card_binding_records").fetch_one<std::uint64_t>());
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 3u);

  // With `*` the server sends the columns in table order, and RowBinary carries no names, so this
  // read works only while Record's fields stand in the same order as the table's columns.
  auto star =
      run(client_->query("select * from card_binding_records where mac = ?").bind(17).fetch_one<Record>());
  ASSERT_TRUE(star) << star.error().message();
  EXPECT_EQ(*star, rows[0]);
}

TEST_F(ClickHouseClient, MatchesBoundTextExactly) {
  run(create_schema(*client_, database_, std::nullopt));
  // Each id must find its own row and no other, which fails if a quote or backslash is escaped
  // wrongly. The id "?" is bound before kind: a binder that scanned its own output again would put
  // "Set" into the id instead.
  std::vector<std::string> ids = {"a'b", "a\\b", "a\\'b", "'", "\\", "\\\\'", "x' or '1'='1", "?", "é'\\"};
  std::vector<Record> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back({"Set", i, ids[i], "n", "User", "op", 1});
  ASSERT_TRUE(insert(rows));

  for (const auto& id : ids) {
    auto found = run(client_->query("select ?fields from card_binding_records where user_id = ? and kind = ?")
                         .bind(id)
                         .bind("Set")
                         .fetch_all<Record>());
    ASSERT_TRUE(found) << id << ": " << found.error().message();
    ASSERT_EQ(found->size(), 1u) << id;
    EXPECT_EQ(found->front().user_id, id);
  }
  // Pasted in unescaped, this text would close the string literal and its `1=1` would match all
  // the rows; as a bound value it matches none.
  auto none = run(client_->query("select ?fields from card_binding_records where user_id = ?")
                      .bind("nobody' or 1=1 or user_id = '")
                      .fetch_all<Record>());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_TRUE(none->empty());
}

TEST_F(ClickHouseClient, ReadsHistoryItems) {
  // The table has columns that HistoryItem lacks (mac, area, fence), so `?fields` has to ask for
  // the item's own columns instead of the whole row.
  ASSERT_TRUE(run(client_->run(
      "CREATE TABLE position_data (mac UInt64, ts Int64, longitude Float64, latitude Float64, height "
      "Float32, "
      "located_by UInt8, battery UInt8, sos UInt8, custom_data Array(Float32), area UInt16, fence UInt16) "
      "ENGINE = Memory")));
  ASSERT_TRUE(run(client_->run(
      "INSERT INTO position_data VALUES (17, 1000, 116.397128, 39.916527, 43.5, 1, 87, 0, [], 3, 4), "
      "(17, 2000, -0.5, nan, inf, 255, 0, 1, [1.5, -2.25, nan], 3, 5), (18, 1500, 0, 0, 0, 0, 0, 0, [], 0, "
      "0)")));

  auto items =
      run(client_->query("select ?fields from position_data where mac = ? and ts >= ? order by ts asc")
              .bind(std::uint64_t{17})
              .bind(std::int64_t{0})
              .fetch_all<HistoryItem>());
  ASSERT_TRUE(items) << items.error().message();
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(items->at(0), (HistoryItem{1000, 116.397128, 39.916527, 43.5f, 1, 87, 0, {}}));
  // The second row is checked field by field because NaN is unequal to itself, so comparing whole
  // items would fail even on a correct read.
  const HistoryItem& second = items->at(1);
  EXPECT_EQ(second.ts, 2000);
  EXPECT_EQ(second.longitude, -0.5);
  EXPECT_TRUE(std::isnan(second.latitude));
  EXPECT_TRUE(std::isinf(second.height));
  EXPECT_EQ(second.located_by, 255);
  EXPECT_EQ(second.sos, 1);
  ASSERT_EQ(second.custom_data.size(), 3u);
  EXPECT_EQ(second.custom_data[1], -2.25f);
  EXPECT_TRUE(std::isnan(second.custom_data[2]));
}

TEST_F(ClickHouseClient, FailsWithTheServersOrTheDecodersText) {
  // The server answers `select 1` with a single byte of value 1. Read as a Record, that byte is
  // the length of `kind`, and the one character it promises is not there.
  auto wrong_shape = run(client_->query("select 1").fetch_all<Record>());
  ASSERT_FALSE(wrong_shape);
  EXPECT_EQ(wrong_shape.error().message(), "cannot decode RowBinary row 1: column `kind`: not enough data");

  // C3 opens a two-byte UTF-8 sequence, but 28 is not a continuation byte.
  auto not_utf8 = run(client_->query("select unhex('C328')").fetch_one<std::string>());
  ASSERT_FALSE(not_utf8);
  EXPECT_NE(not_utf8.error().message().find("not valid UTF-8"), std::string::npos);

  auto no_rows = run(client_->query("select toUInt64(1) where 0").fetch_one<std::uint64_t>());
  ASSERT_FALSE(no_rows);
  EXPECT_EQ(no_rows.error().message(), "the query returned no rows");

  auto syntax = run(client_->query("selec 1").execute());
  ASSERT_FALSE(syntax);
  EXPECT_TRUE(syntax.error().message().starts_with("ClickHouse answered 400: Code: 62"))
      << syntax.error().message();

  auto missing = run(client_->query("select ?fields from no_such_table").fetch_all<Record>());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("Code: 60"), std::string::npos) << missing.error().message();

  auto insert = client_->insert<Record>("no_such_table");
  ASSERT_TRUE(insert);
  // Opening the insert and writing a row succeed even though the table is unknown; the failure
  // shows at end(). A second end() must fail as well and not report success for rows that were
  // never stored.
  ASSERT_TRUE(insert->write(Record{}));
  EXPECT_FALSE(run(insert->end()));
  EXPECT_FALSE(run(insert->end()));
}

TEST_F(ClickHouseClient, SendsTheCredentialsInHeaders) {
  auto executor = corvane::testing::test_loop().get_executor();
  std::string user = corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_USER");
  std::string password = corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_PASSWORD");

  Client with_password(net::Client(executor), testing::server_url(), user, password);
  // The query finds itself in the list of running queries, because its own text contains the
  // marker it searches for, and so reports the user the server took it to come from.
  auto name = run(with_password.query("select user from system.processes where query like '%who-am-i%'")
                      .fetch_one<std::string>());
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, user);

  Client refused(net::Client(executor), testing::server_url(), user, "wrong");
  auto denied = run(refused.query("select 1").execute());
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("Wrong password"), std::string::npos) << denied.error().message();

  // With an empty user name and password the server treats the caller as its "default" user.
  auto anonymous = run(plain()
                           .query("select user from system.processes where query like '%who-am-i%'")
                           .fetch_one<std::string>());
  ASSERT_TRUE(anonymous) << anonymous.error().message();
  EXPECT_EQ(*anonymous, "default");
}

TEST_F(ClickHouseClient, SendsTheDatabaseButNoQueryOfTheConfiguredUrl) {
  // Had the URL's query been passed on, currentDatabase() would name the test database, or the
  // server would refuse the unknown setting. The answer "default" shows that neither was sent;
  // with_database is what selects a database.
  Client configured(net::Client(corvane::testing::test_loop().get_executor()),
                    testing::server_url() + "/?database=" + database_ + "&readonly=1&no_such_setting=1", "",
                    "");
  auto plain_database = run(configured.query("select currentDatabase()").fetch_one<std::string>());
  ASSERT_TRUE(plain_database) << plain_database.error().message();
  EXPECT_EQ(*plain_database, "default");

  auto named =
      run(configured.with_database(database_).query("select currentDatabase()").fetch_one<std::string>());
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, database_);
}

}  // namespace
}  // namespace corvane::clickhouse
