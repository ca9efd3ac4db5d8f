#include "clickhouse/sql.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "clickhouse/client.hpp"
#include "rows.hpp"

namespace corvane::clickhouse {
namespace {

TEST(SqlLiterals, EscapeQuotesAndBackslashes) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "''"},
      {"plain", "'plain'"},
      {"a'b", "'a\\'b'"},
      {"a\\b", "'a\\\\b'"},
      {"\\'", "'\\\\\\''"},
      {"' OR 1=1 --", "'\\' OR 1=1 --'"},
      {"line\nbreak", "'line\nbreak'"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(quote_string(text), quoted) << text;
  EXPECT_EQ(quote_identifier("a`b\\c"), "`a\\`b\\\\c`");
}

TEST(SqlLiterals, WriteNumbersInDecimal) {
  EXPECT_EQ(literal(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(literal(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(literal(std::uint8_t{7}), "7");
  EXPECT_EQ(literal(true), "1");
  EXPECT_EQ(literal(0.1), "0.1");
  EXPECT_EQ(literal(std::string("x")), "'x'");
  EXPECT_EQ(literal("y"), "'y'");
}

TEST(Placeholders, FillFieldsAndValuesInOrder) {
  std::vector<std::string> values = {literal("it's"), literal(17)};
  auto sql = fill_placeholders("select ?fields from t where a = ? and b = ?", std::string("`x`,`y`"), values);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(*sql, "select `x`,`y` from t where a = 'it\\'s' and b = 17");
}

TEST(Placeholders, LeaveQuotedTextAndBoundTextAlone) {
  std::vector<std::string> values = {literal("? and ?fields")};
  auto sql = fill_placeholders("select '?', \"?\", `?`, 'a\\'?' where x = ?", std::nullopt, values);
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(*sql, "select '?', \"?\", `?`, 'a\\'?' where x = '? and ?fields'");
}

TEST(Placeholders, FailWhenCountsDiffer) {
  EXPECT_FALSE(fill_placeholders("select ?", std::nullopt, {}));
  EXPECT_FALSE(fill_placeholders("select 1", std::nullopt, {"1"}));
  EXPECT_FALSE(fill_placeholders("select ?fields", std::nullopt, {}));
}

TEST(Placeholders, TakeTheColumnsOfTheRowType) {
  net::Client http(asio::system_executor{});
  Client client(http, "http://127.0.0.1:1/", "", "");
  auto sql = client.query("select ?fields from card_binding_records where user_id = ? and ts <= ?")
                 .bind(std::string("o'neil"))
                 .bind(std::int64_t{-5})
                 .sql<testing::Record>();
  ASSERT_TRUE(sql) << sql.error().message();
  EXPECT_EQ(
      *sql,
      "select `kind`,`mac`,`user_id`,`user_name`,`agent`,`agent_id`,`ts` from card_binding_records where "
      "user_id = 'o\\'neil' and ts <= -5");
}

}  // namespace
}  // namespace corvane::clickhouse
