#include "config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>
#include <vector>

namespace corvane {
namespace {

using Vars = std::map<std::string, std::string>;

VarReader reader(const Vars& vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

Vars required() {
  return {{"CVN_AUTH_SECRET", "s3cret"}, {"CVN_AUTH_USERNAME", "admin"}, {"CVN_AUTH_PASSWORD", "pw"}};
}

Vars with(Vars vars, const std::string& name, const std::string& value) {
  vars[name] = value;
  return vars;
}

TEST(LoadConfig, TakesTheDefaultsWithOnlyTheRequiredVariables) {
  auto env = load_config(reader(required()));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->http_port, "7202");
  EXPECT_EQ(env->clickhouse_uri, std::nullopt);
  EXPECT_EQ(env->redis_uri, "redis://127.0.0.1?protocol=resp3");
  EXPECT_EQ(env->redis_db, "corvane");
  EXPECT_EQ(env->auth_secret, "s3cret");
  EXPECT_EQ(env->auth_username, "admin");
  EXPECT_EQ(env->auth_password, "pw");
  EXPECT_EQ(env->s3_uri, std::nullopt);
  EXPECT_EQ(env->timezone, 8);
  EXPECT_EQ(env->tamberl_redis_db, "tamberl");
  EXPECT_EQ(env->max_deleted_user, std::nullopt);
  EXPECT_EQ(env->msg_take_your_card, "请取卡");
  EXPECT_EQ(env->msg_already_bound, "请先还卡");
  EXPECT_EQ(env->msg_user_not_found, "用户不存在");
  EXPECT_EQ(env->msg_not_within_the_time_period, "不在时间范围内");
  EXPECT_EQ(env->msg_return_card_ok, "还卡成功");
}

TEST(LoadConfig, KeepsEmptyTextsAsSet) {
  auto vars = required();
  vars["CVN_HTTP_PORT"] = "";
  vars["CVN_S3_URI"] = "";
  vars["CVN_CLICKHOUSE_URI"] = "";
  vars["CVN_MSG_RETURN_CARD_OK"] = "";
  auto env = load_config(reader(vars));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->http_port, "");
  EXPECT_EQ(env->s3_uri, std::optional<std::string>(""));
  EXPECT_EQ(env->clickhouse_uri, std::optional<std::string>(""));
  EXPECT_EQ(env->msg_return_card_ok, "");
}

TEST(LoadConfig, UsesValuesUnchanged) {
  auto env = load_config(reader(with(required(), "CVN_REDIS_DB", " Mixed Case ")));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->redis_db, " Mixed Case ");
}

TEST(LoadConfig, NamesTheFirstAbsentRequiredVariable) {
  for (auto [absent, named] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"CVN_AUTH_SECRET"}, "CVN_AUTH_SECRET"},
           {{"CVN_AUTH_PASSWORD"}, "CVN_AUTH_PASSWORD"},
           {{"CVN_AUTH_USERNAME", "CVN_AUTH_PASSWORD"}, "CVN_AUTH_USERNAME"},
           {{"CVN_AUTH_SECRET", "CVN_AUTH_USERNAME", "CVN_AUTH_PASSWORD"}, "CVN_AUTH_SECRET"}}) {
    auto vars = required();
    for (const auto& name : absent) vars.erase(name);
    auto env = load_config(reader(vars));
    ASSERT_FALSE(env.ok());
    EXPECT_NE(env.error().message().find(named), std::string::npos) << env.error().message();
  }
}

TEST(LoadConfig, RefusesAnEmptySigningSecret) {
  auto env = load_config(reader(with(required(), "CVN_AUTH_SECRET", "")));
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().message(), "environment variable CVN_AUTH_SECRET must not be empty");
  EXPECT_TRUE(load_config(reader(with(required(), "CVN_AUTH_PASSWORD", ""))).ok());
}

TEST(LoadConfig, ReadsTheVariablesInTheirOrder) {
  std::vector<std::string> order;
  auto vars = required();
  auto env = load_config([&](const char* name) -> std::optional<std::string> {
    order.emplace_back(name);
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
  ASSERT_TRUE(env.ok());
  const std::vector<std::string> expected = {"CVN_HTTP_PORT",
                                             "CVN_CLICKHOUSE_URI",
                                             "CVN_REDIS_URI",
                                             "CVN_REDIS_DB",
                                             "CVN_AUTH_SECRET",
                                             "CVN_AUTH_USERNAME",
                                             "CVN_AUTH_PASSWORD",
                                             "CVN_S3_URI",
                                             "CVN_TIMEZONE",
                                             "CVN_MSG_TAKE_YOUR_CARD",
                                             "CVN_MSG_ALREADY_BOUND",
                                             "CVN_MSG_USER_NOT_FOUND",
                                             "CVN_MSG_NOT_WITHIN_THE_TIME_PERIOD",
                                             "CVN_MSG_RETURN_CARD_OK",
                                             "CVN_TAMBERL_REDIS_DB",
                                             "CVN_MAX_DELETED_USER"};
  EXPECT_EQ(order, expected);
}

TEST(ProcessVar, TreatsNonUtf8AsUnset) {
  ::setenv("CORVANE_CONFIG_TEST_BAD", "ab\xff", 1);
  ::setenv("CORVANE_CONFIG_TEST_GOOD", "请取卡", 1);
  ::setenv("CORVANE_CONFIG_TEST_EMPTY", "", 1);
  EXPECT_EQ(process_var("CORVANE_CONFIG_TEST_BAD"), std::nullopt);
  EXPECT_EQ(process_var("CORVANE_CONFIG_TEST_GOOD"), std::optional<std::string>("请取卡"));
  EXPECT_EQ(process_var("CORVANE_CONFIG_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_EQ(process_var("CORVANE_CONFIG_TEST_UNSET"), std::nullopt);
}

TEST(ParseTimezone, AcceptsASignedDecimalWithin32Bits) {
  const std::vector<std::pair<std::string, std::int32_t>> cases = {{"8", 8},
                                                                   {"-5", -5},
                                                                   {"+3", 3},
                                                                   {"08", 8},
                                                                   {"-0", 0},
                                                                   {"2147483647", 2147483647},
                                                                   {"-2147483648", -2147483647 - 1},
                                                                   {"0000000000000000000012", 12},
                                                                   {"2147483648", 8},
                                                                   {"-2147483649", 8},
                                                                   {"", 8},
                                                                   {"+", 8},
                                                                   {"-", 8},
                                                                   {"+-1", 8},
                                                                   {"--1", 8},
                                                                   {" 8", 8},
                                                                   {"8 ", 8},
                                                                   {"8.5", 8},
                                                                   {"abc", 8},
                                                                   {"1e3", 8},
                                                                   {"٣", 8},
                                                                   {"99999999999999999999999", 8}};
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_timezone(text), expected) << '"' << text << '"';
}

TEST(ParseMaxDeletedUser, AcceptsAnUnsignedDecimalWithin64Bits) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"0", 0},
      {"+7", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"007", 7},
      {"-1", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"abc", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"++1", std::nullopt}};
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(parse_max_deleted_user(text), expected) << '"' << text << '"';
}

TEST(LoadConfig, FallsBackSilentlyForUnparsedNumbers) {
  auto vars = required();
  vars["CVN_TIMEZONE"] = "-5";
  vars["CVN_MAX_DELETED_USER"] = "+7";
  auto env = load_config(reader(vars));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->timezone, -5);
  EXPECT_EQ(env->max_deleted_user, std::optional<std::uint64_t>(7));

  vars["CVN_TIMEZONE"] = "";
  vars["CVN_MAX_DELETED_USER"] = "";
  env = load_config(reader(vars));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->timezone, 8);
  EXPECT_EQ(env->max_deleted_user, std::nullopt);
}

TEST(MaskUriPasswords, ReplacesOnlyNonEmptyPasswords) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"redis://127.0.0.1?protocol=resp3", "redis://127.0.0.1?protocol=resp3"},
      {"redis://user:pass@host:6379/0", "redis://user:***@host:6379/0"},
      {"redis://:pass@host", "redis://:***@host"},
      {"redis://user@host", "redis://user@host"},
      {"redis://user:@host", "redis://user:@host"},
      {"redis://a:b@h1:1,redis://c:d@h2:2", "redis://a:***@h1:1,redis://c:***@h2:2"},
      {"http://u:p:q@host/db?x=y@z", "http://u:***@host/db?x=y@z"},
      {"http://u:p@x@host/db", "http://u:***@host/db"},
      {"s3://key:secret@host:1883?bucket=b", "s3://key:***@host:1883?bucket=b"},
      {"http://host/path?user=a:b@c", "http://host/path?user=a:b@c"},
      {"http://host#a:b@c", "http://host#a:b@c"},
      {"no scheme:pass@host", "no scheme:pass@host"},
      {"", ""},
      {",", ","}};
  for (const auto& [uri, masked] : cases) EXPECT_EQ(mask_uri_passwords(uri), masked) << uri;
}

TEST(EnvFmt, PrintsTheDefaultsOnOneLine) {
  auto env = load_config(reader(required()));
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(
      env->fmt(),
      "Env { http_port: \"7202\", clickhouse_uri: None, redis_uri: \"redis://127.0.0.1?protocol=resp3\", "
      "redis_db: \"corvane\", auth_secret: \"***\", auth_username: \"admin\", auth_password: \"***\", "
      "s3_uri: None, timezone: 8, tamberl_redis_db: \"tamberl\", max_deleted_user: None, "
      "msg_take_your_card: \"请取卡\", msg_already_bound: \"请先还卡\", msg_user_not_found: \"用户不存在\", "
      "msg_not_within_the_time_period: \"不在时间范围内\", msg_return_card_ok: \"还卡成功\" }");
}

TEST(EnvFmt, MasksSecretsAndEscapesTexts) {
  auto vars = required();
  vars["CVN_AUTH_SECRET"] = "a very long secret \"with\" quotes";
  vars["CVN_AUTH_PASSWORD"] = "";
  vars["CVN_AUTH_USERNAME"] = "ad\"min\\\n";
  vars["CVN_CLICKHOUSE_URI"] = "http://default:chpass@127.0.0.1:8123/tamberl?cluster=c";
  vars["CVN_S3_URI"] = "";
  vars["CVN_REDIS_URI"] = "redis://u:one@a:1,redis://u:two@b:2";
  vars["CVN_TIMEZONE"] = "-3";
  vars["CVN_MAX_DELETED_USER"] = "0";
  auto env = load_config(reader(vars));
  ASSERT_TRUE(env.ok());
  const auto line = env->fmt();
  EXPECT_NE(line.find("clickhouse_uri: Some(\"http://default:***@127.0.0.1:8123/tamberl?cluster=c\")"),
            std::string::npos);
  EXPECT_NE(line.find("redis_uri: \"redis://u:***@a:1,redis://u:***@b:2\""), std::string::npos);
  EXPECT_NE(line.find("auth_secret: \"***\", auth_username: \"ad\\\"min\\\\\\n\", auth_password: \"***\""),
            std::string::npos);
  EXPECT_NE(line.find("s3_uri: Some(\"\"), timezone: -3,"), std::string::npos);
  EXPECT_NE(line.find("max_deleted_user: Some(0),"), std::string::npos);
  for (const char* secret : {"very long", "chpass", "one@", "two@"})
    EXPECT_EQ(line.find(secret), std::string::npos);
}

std::atomic<int> loads{0};

Result<Env> counting_loader() {
  ++loads;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return load_config(reader(required()));
}

TEST(EnvCell, BuildsOnceWhenThreadsArriveTogether) {
  static EnvCell cell{counting_loader};
  std::vector<std::thread> threads;
  std::vector<const Env*> seen(8);
  for (int i = 0; i < 8; ++i) threads.emplace_back([&, i] { seen[i] = &cell.get(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(loads.load(), 1);
  for (const Env* env : seen) EXPECT_EQ(env, seen.front());
  EXPECT_EQ(cell->auth_username, "admin");
}

Result<Env> failing_loader() {
  return load_config(reader({}));
}

TEST(EnvCell, KeepsAFailedLoadAndRefusesReads) {
  static EnvCell cell{failing_loader};
  EXPECT_FALSE(cell.load().ok());
  EXPECT_FALSE(cell.load().ok());
  EXPECT_THROW(cell.get(), std::logic_error);
}

}  // namespace
}  // namespace corvane
