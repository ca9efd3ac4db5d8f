/*
 * Starts the real service and talks to it over HTTP: a login yields a token, the token yields
 * another one, and requests without a valid token are turned away. The fixture keeps one service
 * for its whole suite and opens a new connection for each call, so its tests share the process but
 * no connection. The start-up test stands apart: it starts a service of its own and reads what
 * that wrote to standard output.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/structs/auth.hpp"
#include "http_client.hpp"
#include "json/json.hpp"
#include "process.hpp"

// The login routes and the token check as the started service answers them.
namespace corvane::testing {
namespace {

class LoginService : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_.emplace(start_listening_service({{"NO_COLOR", "1"}})); }
  // Destroys the service when the suite ends instead of leaving it to the destruction of statics
  // at program exit.
  static void TearDownTestSuite() { service_.reset(); }

  static HttpResponse call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                           std::optional<std::string_view> body = std::nullopt) {
    HttpClient client(service_->port);
    auto reply = client.request(method, target, headers, body);
    // The exception fails the running test, so callers can use the reply without checking that
    // there is one.
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
  }
  static std::string token_of(const HttpResponse& reply) {
    auto body = json::read<http::auth::routes::TokenBody>(reply.body);
    // A body that cannot be read as a token gives an empty string, which the tests take as "no
    // token".
    return body ? body->token : std::string();
  }
  static HttpResponse login(std::string_view body) {
    return call("POST", "/auth", {{"content-type", "application/json"}}, body);
  }

  // Empty until the suite's set-up fills it, so that no process is started during static
  // initialisation. The helpers dereference it unchecked and may be called only between set-up and
  // tear-down.
  static inline std::optional<RunningService> service_;
};

TEST_F(LoginService, LogsInRefreshesAndRefusesWrongLogins) {
  auto good = login(R"({"username":"admin","password":"test-password"})");
  ASSERT_EQ(good.status, 200u) << good.body;
  const auto token = token_of(good);
  ASSERT_FALSE(token.empty()) << good.body;

  auto refreshed = call("GET", "/auth", {{"authorization", "Bearer " + token}});
  EXPECT_EQ(refreshed.status, 200u);
  EXPECT_FALSE(token_of(refreshed).empty()) << refreshed.body;

  auto wrong = login(R"({"username":"admin","password":"not-the-password"})");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, "wrong username or password");
  EXPECT_EQ(call("GET", "/auth").status, 401u);
  // One character appended to a token that was just accepted must be enough to have it refused.
  EXPECT_EQ(call("GET", "/auth", {{"authorization", "Bearer " + token + "x"}}).status, 401u);
  EXPECT_EQ(call("PATCH", "/auth").status, 405u);
}

// The token is checked on the head: a client that waits for "100 Continue" before sending
// its body gets the 401 instead, and the body is never asked for.
TEST_F(LoginService, RefusesAGuardedBodyWithoutAskingForIt) {
  // The request is sent as raw text because the exchange has to stop after the head: 2000000 bytes
  // are announced and none follow. A service that waited for them would let the 5 s read run out.
  HttpClient client(service_->port);
  client.send(
      "PUT /cards HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "content-length: 2000000\r\nexpect: 100-continue\r\n\r\n");
  auto reply = client.read_response(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401u);
  // With the announced body unsent, the connection cannot be used for another request, so it must
  // be closed and not kept alive.
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer(5s));
}

TEST(StartUpLog, NamesItsStepsInOrder) {
  auto service = start_listening_service({{"NO_COLOR", "1"}});
  const auto out = service.process.out();
  // Each search begins where the last match ended, so a line that appears only before its
  // predecessor is not found and the test fails.
  std::size_t at = 0;
  for (const std::string line : {"Env { ", " INFO corvane::redis: Initializing Redis...\n",
                                 " INFO corvane::redis: Redis initialized\n",
                                 " INFO corvane::http: HTTP Server listening on 0.0.0.0:"}) {
    const auto found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << out;
    at = found + line.size();
  }
}

}  // namespace
}  // namespace corvane::testing
