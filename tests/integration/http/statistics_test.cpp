/*
 * Tests the online statistics route from end to end: keys are written to a test Redis, the route
 * is asked over HTTP with a token, and the whole JSON answer is compared. A user counts as online
 * through a chain of lookups, from the user hash to its binding and from there to a position whose
 * timestamp is recent enough. Server, settings and key prefixes are made once for the suite, while
 * the keys themselves are deleted before each test.
 */
#include "http/statistics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/auth/check_auth.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "route_testing.hpp"

namespace corvane::http::statistics {
namespace {

using corvane::testing::on_workers;
using corvane::testing::RouteServer;

// The first element is the command's name, so `args` must not be empty. It is taken by value
// because the coroutine may outlive the caller's argument. A failure to get a connection is
// returned like a failed command.
Task<Status> send(std::vector<std::string> args) {
  redis::Command command(args.front());
  for (std::size_t i = 1; i < args.size(); ++i) command.arg(args[i]);
  auto conn = co_await redis::get_conn();
  if (!conn) co_return std::move(conn).failure();
  co_return co_await redis::exec(**conn, std::move(command));
}

// The service's keys under one prefix and the position program's under another, on the test
// Redis; every test starts without any of them.
class Statistics : public ::testing::Test {
 protected:
  // The unique prefixes keep parallel runs apart on one Redis. They go into the settings before
  // redis::init runs, and the server starts last, so no request comes before the setup is done.
  static void SetUpTestSuite() {
    own_ = new std::string(corvane::testing::unique_name("corvane-stats"));
    second_ = new std::string(corvane::testing::unique_name("tamberl-stats"));
    corvane::testing::load_route_env(
        {{"CVN_REDIS_URI", corvane::testing::server_setting("CORVANE_TEST_REDIS_URI")},
         {"CVN_REDIS_DB", *own_},
         {"CVN_TAMBERL_REDIS_DB", *second_}});
    on_workers(redis::init());
    Router router;
    router.route("/statistics/onlines", get(statistics_onlines).layer(auth::check_auth::check_auth));
    server_ = new RouteServer(std::move(router));
  }

  // DEL accepts missing keys and removes a key of any type, so a string left in place of a hash
  // does not reach the next test.
  void SetUp() override {
    redis({"DEL", own("user"), own("binding"), second("position_data"), second("areas"), second("fences")});
  }

  static std::string own(std::string_view name) { return *own_ + ":" + std::string(name); }
  static std::string second(std::string_view name) { return *second_ + ":" + std::string(name); }
  static void redis(std::vector<std::string> args) {
    auto sent = on_workers(send(std::move(args)));
    // ASSERT_TRUE leaves only this helper: a failed command fails the test, but the test's next
    // lines still run.
    ASSERT_TRUE(sent) << sent.error().message();
  }

  // Positions stamped an hour from now are online, an hour ago offline, for a minute's lifetime.
  static std::string position(int area, int fence, std::int64_t from_now_ms) {
    // Doubled braces are fmt's escape for a single one. position(3, 7, hour) gives area 3, fence 7
    // and a "ts" 3600000 ms ahead.
    return fmt::format(R"({{"battery":50,"area":{},"fence":{},"ts":{}}})", area, fence,
                       runtime::now_ms() + from_now_ms);
  }

  static corvane::testing::HttpResponse onlines(corvane::testing::HeaderList headers = {}) {
    return server_->get("/statistics/onlines?lifetime_s=60", std::move(headers));
  }

  static inline std::string* own_ = nullptr;
  static inline std::string* second_ = nullptr;
  static inline RouteServer* server_ = nullptr;
};

// In milliseconds, and far more than the 60 s lifetime, so a slow run cannot turn an online user
// into an offline one.
constexpr std::int64_t hour = 3'600'000;

// u1 and "gone" are online, through cards 1 and 5. Four are offline: u2's position is too old,
// u3's binding "x" matches no position, u4's position is broken JSON and u5 has no binding.
// "nobody" has a binding but no user entry, so it is not in the total of 6.
TEST_F(Statistics, CountsUsersWhoseCardReportedLately) {
  redis({"HSET", own("user"), "u1", R"({"name":"a"})", "u2", "{}", "u3", "{}", "u4", "{}", "u5", "{}", "gone",
         R"({"name":"","sha256":""})"});
  redis({"HSET", own("binding"), "u1", "1", "u2", "2", "u3", "x", "u4", "4", "gone", "5", "nobody", "1"});
  redis({"HSET", second("position_data"), "1", position(3, 7, hour), "2", position(3, 7, -hour), "4",
         "{broken", "5", position(10, 7, hour)});
  // Area 2 is listed with no one in it and still appears with 0. Area 10 is known only from a
  // position, so its name is null. The keys are ordered as text, which puts "10" before "2".
  redis({"SET", second("areas"), R"([{"id":3,"name":"Hall"},{"id":2,"name":"Yard","floor":1}])"});
  redis({"SET", second("fences"), R"([{"id":7}])"});
  auto response = onlines();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("content-encoding"), "identity");
  // The tombstone counts, and is online while its binding and a fresh position remain.
  EXPECT_EQ(
      response.body,
      R"({"areas":{"0":{"count":0,"name":null},"10":{"count":1,"name":null},"2":{"count":0,"name":"Yard"},)"
      R"("3":{"count":1,"name":"Hall"}},"fences":{"0":{"count":0,"name":null},"7":{"count":2,"name":null}},)"
      R"("offline":4,"online":2,"total":6})");
}

TEST_F(Statistics, UnreadableListsAndHashesCountAsEmpty) {
  redis({"HSET", own("user"), "u1", "{}", "u2", "{}"});
  redis({"HSET", own("binding"), "u1", "1", "u2", "2"});
  redis({"HSET", second("position_data"), "1", position(4, 5, hour), "2", position(4, 5, hour)});
  // One entry with a string id spoils the whole list: area 4 loses its name "Hall" although its
  // own entry is well formed.
  redis({"SET", second("areas"), R"([{"id":4,"name":"Hall"},{"id":"5"}])"});
  redis({"SET", second("fences"), "not json"});
  EXPECT_EQ(
      onlines().body,
      R"({"areas":{"0":{"count":0,"name":null},"4":{"count":2,"name":null}},)"
      R"("fences":{"0":{"count":0,"name":null},"5":{"count":2,"name":null}},"offline":0,"online":2,"total":2})");

  const std::string nobody_online =
      R"({"areas":{"0":{"count":0,"name":null}},"fences":{"0":{"count":0,"name":null}},"offline":2,"online":0,"total":2})";
  redis({"DEL", second("position_data")});
  // Reading a plain string as a hash is an error in Redis. It counts as no positions, so both
  // users go offline and the request still succeeds.
  redis({"SET", second("position_data"), "not a hash"});
  auto no_positions = onlines();
  EXPECT_EQ(no_positions.status, 200u);
  EXPECT_EQ(no_positions.body, nobody_online);
  redis({"DEL", second("position_data")});
  // Positions are restored first, so that the unreadable bindings alone explain the offline users.
  redis({"HSET", second("position_data"), "1", position(4, 5, hour), "2", position(4, 5, hour)});
  redis({"DEL", own("binding")});
  redis({"SET", own("binding"), "not a hash"});
  auto no_bindings = onlines();
  EXPECT_EQ(no_bindings.status, 200u);
  EXPECT_EQ(no_bindings.body, nobody_online);
}

// The total comes from this hash, so an error here gives a 500 with an empty body instead of
// zeros.
TEST_F(Statistics, UnreadableUserHashFailsTheRequest) {
  redis({"SET", own("user"), "not a hash"});
  auto response = onlines();
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "");
}

TEST_F(Statistics, EncodedAsAcceptedBehindTheTokenAndTheQuery) {
  // The unsupported "compress" is passed over for gzip. Offered alone it gives 406, with no
  // fallback to identity.
  auto gzip = onlines({{"accept-encoding", "compress, gzip"}});
  EXPECT_EQ(gzip.status, 200u);
  EXPECT_EQ(gzip.header("content-encoding"), "gzip");
  EXPECT_EQ(onlines({{"accept-encoding", "compress"}}).status, 406u);
  // The last argument leaves out the token. The two requests after it carry one and fail on the
  // query: lifetime_s is required, and a fraction is refused.
  EXPECT_EQ(server_->get("/statistics/onlines?lifetime_s=60", {}, false).status, 401u);
  EXPECT_EQ(server_->get("/statistics/onlines").status, 400u);
  EXPECT_EQ(server_->get("/statistics/onlines?lifetime_s=1.5").status, 400u);
}

}  // namespace
}  // namespace corvane::http::statistics
