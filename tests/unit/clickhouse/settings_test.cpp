#include <gtest/gtest.h>

#include "clickhouse/init.hpp"

namespace corvane::clickhouse {
namespace {

struct SettingsCase {
  const char* uri;
  const char* url;
  const char* user;
  const char* password;
  const char* database;
  std::optional<std::string> cluster;
};

TEST(ConnectionSettings, FollowTheUriRules) {
  const SettingsCase cases[] = {
      {"http://127.0.0.1:8123", "http://127.0.0.1:8123/", "", "", "tamberl", std::nullopt},
      {"http://h:8123/", "http://h:8123/", "", "", "tamberl", std::nullopt},
      {"HTTP://U:P@H:8123/db", "http://h:8123/", "U", "P", "db", std::nullopt},
      {"http://us%40er:p%3Ass@h/db", "http://h/", "us%40er", "p%3Ass", "db", std::nullopt},
      {"http://user@h//x", "http://h/", "user", "", "x", std::nullopt},
      {"http://h/a/b", "http://h/", "", "", "a/b", std::nullopt},
      {"http://h/d%20b", "http://h/", "", "", "d%20b", std::nullopt},
      {"https://h:443/db", "https://h/", "", "", "db", std::nullopt},
      {"http://h/db?cluster=c1&ttl=3&itv=5&compress=1", "http://h/?compress=1", "", "", "db", "c1"},
      {"http://h/db?ttl=3&itv=5", "http://h/", "", "", "db", std::nullopt},
      {"http://h/db?Cluster=c1", "http://h/?Cluster=c1", "", "", "db", std::nullopt},
      {"http://h/db?cluster=first&cluster=second", "http://h/", "", "", "db", "first"},
      {"http://h/db?cluster=", "http://h/", "", "", "db", ""},
      {"http://h/db?cluster=a+b%21", "http://h/", "", "", "db", "a b!"},
      {"http://h/?x=a%26b&y=c+d&&z", "http://h/?x=a&b&y=c%20d&z=", "", "", "tamberl", std::nullopt},
      {"redis://h:1/db", "redis://h:1", "", "", "db", std::nullopt},
      {"http://u:p@ＬＯＣＡＬＨＯＳＴ:8123/db", "http://localhost:8123/", "u", "p", "db", std::nullopt},
  };
  for (const auto& c : cases) {
    auto settings = connection_settings(c.uri);
    ASSERT_TRUE(settings) << c.uri << ": " << settings.error().message();
    EXPECT_EQ(settings->url, c.url) << c.uri;
    EXPECT_EQ(settings->user, c.user) << c.uri;
    EXPECT_EQ(settings->password, c.password) << c.uri;
    EXPECT_EQ(settings->database, c.database) << c.uri;
    EXPECT_EQ(settings->cluster, c.cluster) << c.uri;
  }
}

TEST(ConnectionSettings, FailOnUrisThatCannotCarryAUser) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:8123", "relative URL without a base"},
      {"localhost:8123", "Failed to set username"},
      {"clickhouse:8123/db", "Failed to set username"},
      {"file:///var/db", "Failed to set username"},
      {"foo:///x", "Failed to set username"},
      {"http://h:99999/", "invalid port number"},
      {"http://xn--a:8123/", "invalid international domain name"},
  };
  for (const auto& [uri, message] : cases) {
    auto settings = connection_settings(uri);
    ASSERT_FALSE(settings) << uri;
    EXPECT_EQ(settings.error().message(), message) << uri;
  }
}

TEST(Schema, TheSingleNodeFormGivesTwoStatements) {
  auto statements = split_statements(schema_text("history", std::nullopt));
  ASSERT_EQ(statements.size(), 2u);
  EXPECT_EQ(statements[0], "-- 创建数据库（可选）\nCREATE DATABASE IF NOT EXISTS history");
  EXPECT_EQ(
      statements[1],
      "-- 卡片绑定记录\n"
      "CREATE TABLE IF NOT EXISTS history.card_binding_records\n"
      "(\n"
      "    kind        String, -- Set 或 Del\n"
      "    mac         UInt64,\n"
      "    user_id     String,\n"
      "    user_name   String,\n"
      "    agent       String, -- Machine 或 User\n"
      "    agent_id    String, -- 执行者的 ID。如果是 'machine'，则为机器 ID。如果是 'user'，则为用户 ID。\n"
      "    ts          Int64\n"
      ")\n"
      "ENGINE = MergeTree\n"
      "PARTITION BY toYYYYMM(toDateTime(ts / 1000))\n"
      "ORDER BY (mac, user_id, ts)");
}

TEST(Schema, TheClusterFormGivesThreeStatements) {
  auto statements = split_statements(schema_text("hist", std::string("main")));
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0], "-- 创建数据库（可选）\nCREATE DATABASE IF NOT EXISTS hist ON CLUSTER main");
  EXPECT_TRUE(statements[1].starts_with(
      "-- 卡片绑定记录\nCREATE TABLE IF NOT EXISTS hist.card_binding_records_shard ON CLUSTER main\n(\n"));
  EXPECT_TRUE(statements[1].ends_with(
      "    ts          Int64\n)\n"
      "ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/hist/card_binding_records_shard', "
      "'{replica}')\n"
      "PARTITION BY toYYYYMM(toDateTime(ts / 1000))\n"
      "ORDER BY (mac, user_id, ts)"));
  EXPECT_TRUE(statements[2].starts_with(
      "-- 分布式表\nCREATE TABLE IF NOT EXISTS hist.card_binding_records ON CLUSTER main\n(\n"));
  EXPECT_TRUE(
      statements[2].ends_with("    ts          Int64\n)\nENGINE = Distributed('main', 'hist', "
                              "'card_binding_records_shard', rand())"));
}

TEST(Schema, ReplacesTheDatabaseBeforeTheCluster) {
  std::string text = schema_text("default", std::string("c"));
  EXPECT_EQ(text.find("default"), std::string::npos);
  EXPECT_NE(text.find("CREATE DATABASE IF NOT EXISTS c ON CLUSTER c;"), std::string::npos);
  std::string empty_cluster = schema_text("db", std::string());
  EXPECT_NE(empty_cluster.find("ON CLUSTER ;"), std::string::npos);
  EXPECT_NE(empty_cluster.find("Distributed('', 'db',"), std::string::npos);
}

TEST(Schema, CountsOfThePlaceholderWords) {
  auto count = [](std::string_view text, std::string_view word) {
    std::size_t n = 0;
    for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(SCHEMA_SINGLE, "tamberl"), 2u);
  EXPECT_EQ(count(SCHEMA_SINGLE, "default"), 0u);
  EXPECT_EQ(count(SCHEMA_CLUSTER, "tamberl"), 5u);
  EXPECT_EQ(count(SCHEMA_CLUSTER, "default"), 4u);
  EXPECT_EQ(count(SCHEMA_SINGLE, "Int64,\n)"), 0u);
  EXPECT_TRUE(SCHEMA_SINGLE.ends_with(";\n"));
}

TEST(Statements, SplitAtSemicolonsAndTrimUnicodeWhiteSpace) {
  using List = std::vector<std::string>;
  EXPECT_EQ(split_statements(""), List{});
  EXPECT_EQ(split_statements(" ;\n; \u3000"), List{});
  EXPECT_EQ(split_statements("\u00A0a;\u2028 b \u3000;c"), (List{"a", "b", "c"}));
}

}  // namespace
}  // namespace corvane::clickhouse
