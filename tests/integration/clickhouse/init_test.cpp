/*
 * Checks start-up against the test server by calling init with different URIs and reading its
 * captured log. A usable URI leads to a connection line, one "Executing" line per schema statement
 * with its outcome, and a closing line. A statement that the server rejects is logged and passed
 * over, while a URI that cannot be used ends init with an error before anything is logged. The
 * tests share the process-wide client cell, so their order matters: the one that expects it empty
 * has to come before one that fills it.
 */
#include "clickhouse/init.hpp"

#include <gtest/gtest.h>

#include "../../unit/clickhouse/rows.hpp"
#include "clickhouse_testing.hpp"

namespace corvane::clickhouse {
namespace {

using corvane::testing::run;
using corvane::testing::StdoutCapture;
using testing::count_of;

// GoogleTest takes ownership of the environment and sets it up before the first test runs.
const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new corvane::testing::DebugLog);

// One row of system.columns. The field names match the columns selected, and the description below
// makes them known to the client's decoder.
struct Column {
  std::string name;
  std::string type;
};
BOOST_DESCRIBE_STRUCT(Column, (), (name, type))

std::string authority() {
  std::string url = testing::server_url();
  return url.substr(url.find("://") + 3);
}

// Runs first: the cell is filled once per process.
TEST(ClickHouseInit, DoesNothingWithoutAUri) {
  StdoutCapture log;
  EXPECT_TRUE(run(init(std::nullopt)));
  EXPECT_EQ(log.text(), "");
  EXPECT_EQ(CLICKHOUSE_CLIENT.find(), nullptr);
}

TEST(ClickHouseInit, CreatesTheSchemaAndStoresAClientForTheDatabase) {
  std::string database = corvane::testing::unique_name("corvane_init", '_');
  std::string user = corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_USER");
  std::string password = corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_PASSWORD");
  std::string uri =
      "http://" + user + ":" + password + "@" + authority() + "/" + database + "?ttl=30&itv=5&max_threads=1";

  StdoutCapture capture;
  Status status = run(init(uri));
  std::string log = capture.text();
  ASSERT_TRUE(status) << status.error().message();

  // The logged address has lost the user, the password, the database path and the ttl and itv
  // options; max_threads is still there.
  EXPECT_NE(log.find(" INFO corvane::clickhouse: Connecting to ClickHouse at http://" + authority() +
                     "/?max_threads=1 with cluster None and db " + database + "\n"),
            std::string::npos)
      << log;
  // Line breaks inside a statement are logged as a backslash and an n, which keeps each statement
  // on one log line.
  EXPECT_NE(
      log.find(
          "DEBUG corvane::clickhouse: Executing: -- 创建数据库（可选）\\nCREATE DATABASE IF NOT EXISTS " +
          database + "\n"),
      std::string::npos)
      << log;
  EXPECT_NE(log.find("Executing: -- 卡片绑定记录\\nCREATE TABLE IF NOT EXISTS " + database +
                     ".card_binding_records\\n("),
            std::string::npos);
  // Without a cluster there are two statements, one for the database and one for the table.
  EXPECT_EQ(count_of(log, "DEBUG corvane::clickhouse: Executed successfully\n"), 2u) << log;
  EXPECT_EQ(count_of(log, "ERROR"), 0u) << log;
  EXPECT_TRUE(log.ends_with(" INFO corvane::clickhouse: ClickHouse initialized successfully\n")) << log;
  EXPECT_EQ(log.find(password), std::string::npos) << log;

  const Client* stored = CLICKHOUSE_CLIENT.find();
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->database(), database);
  auto columns = run(stored->query("select name, type from system.columns where database = ? and table = ?")
                         .bind(database)
                         .bind("card_binding_records")
                         .fetch_all<Column>());
  ASSERT_TRUE(columns) << columns.error().message();
  std::string listed;
  for (const auto& column : *columns) listed += column.name + " " + column.type + ",";
  // The column order is part of the check, since rows are inserted by position and not by name.
  EXPECT_EQ(listed,
            "kind String,mac UInt64,user_id String,user_name String,agent String,agent_id String,ts Int64,");
  auto insert = stored->insert<testing::Record>("card_binding_records");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->write({"Set", 17, "u", "n", "Machine", "m", 1}));
  ASSERT_TRUE(run(insert->end()));
  auto count = run(stored->query("select count() from card_binding_records").fetch_one<std::uint64_t>());
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 1u);
  (void)run(stored->run("DROP DATABASE " + database));
}

TEST(ClickHouseInit, PassesOverStatementsTheServerRejects) {
  StdoutCapture capture;
  // The server rejects both statements built from the path "a/b", yet init still returns success
  // and logs its closing line.
  Status status = run(init("http://" + authority() + "/a/b"));
  std::string log = capture.text();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(count_of(log, "ERROR corvane::clickhouse: Failed to execute: ClickHouse answered"), 2u) << log;
  EXPECT_EQ(count_of(log, "Executed successfully"), 0u) << log;
  EXPECT_TRUE(log.ends_with("ClickHouse initialized successfully\n")) << log;
}

TEST(ClickHouseInit, RunsTheClusterFormWhenAClusterIsNamed) {
  StdoutCapture capture;
  Status status = run(init("http://" + authority() + "/corvane_cluster?cluster=no%22such"));
  std::string log = capture.text();
  ASSERT_TRUE(status) << status.error().message();
  // %22 in the URI decodes to a double quote. This line shows the name quoted and escaped, while
  // the statement below carries the bare character.
  EXPECT_NE(log.find("with cluster Some(\"no\\\"such\") and db corvane_cluster\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find("Executing: -- 分布式表\\nCREATE TABLE IF NOT EXISTS corvane_cluster.card_binding_records ON "
               "CLUSTER no\"such\\n"),
      std::string::npos)
      << log;
  // The test server has no such cluster: every statement fails and start-up goes on.
  EXPECT_EQ(count_of(log, "ERROR corvane::clickhouse: Failed to execute: "), 3u) << log;
  EXPECT_TRUE(log.ends_with("ClickHouse initialized successfully\n")) << log;
}

TEST(ClickHouseInit, EndsOnAUriThatCannotBeUsed) {
  for (auto [uri, message] : {std::pair{"", "relative URL without a base"},
                              std::pair{"127.0.0.1:8123", "relative URL without a base"},
                              std::pair{"localhost:8123", "Failed to set username"}}) {
    StdoutCapture capture;
    Status status = run(init(uri));
    ASSERT_FALSE(status) << uri;
    EXPECT_EQ(status.error().message(), message);
    EXPECT_EQ(capture.text(), "") << uri;
  }
}

}  // namespace
}  // namespace corvane::clickhouse
