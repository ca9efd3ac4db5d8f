/*
 * Exercises login, token refresh and the two token checks over real HTTP connections to one server
 * shared by the whole suite. A login posts JSON to /auth and gets a token, which the tests send to
 * /protected in a header or to /web-sse in a header or the query. Requests that fail are told
 * apart by status: 400, 413, 415 and 422 for bodies refused before the comparison, 401 for wrong
 * logins and tokens. Some tests write raw bytes, because the request they need is malformed.
 */
#include "http/auth.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/auth/check_auth.hpp"
#include "http/auth/claims.hpp"
#include "http/auth/jwt.hpp"
#include "http/auth/routes.hpp"
#include "http/router.hpp"
#include "http/structs/auth.hpp"
#include "http_client.hpp"
#include "json/json.hpp"
#include "local_server.hpp"
#include "runtime/clock.hpp"
#include "text/base64.hpp"

namespace corvane::http::auth {
namespace {

using testing::HeaderList;
using testing::HttpClient;
using testing::HttpResponse;

// Two 3-byte characters: six bytes, the shortest password the login reads.
constexpr std::string_view password = "密码";

class Login : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("CVN_AUTH_SECRET", "e2e secret", 1);
    ::setenv("CVN_AUTH_USERNAME", "Operator", 1);
    ::setenv("CVN_AUTH_PASSWORD", std::string(password).c_str(), 1);
    // The settings are in the environment before the keys and the routes are set up, so neither
    // can be built from earlier values.
    init_jwt_keys();
    Handler ok = [](Request&) -> Task<Response> { co_return Response::text(200, "through"); };
    Router router = routes::routes(Router());
    // Stand-ins for a route behind each of the two checks, /web-sse being the query one.
    router.merge(Router().route("/protected", get(ok)).route_layer(check_auth::check_auth));
    router.merge(Router().route("/web-sse", get(ok)).route_layer(check_auth::check_auth_query));
    server_ = std::make_unique<testing::LocalServer>(std::move(router));
  }
  static void TearDownTestSuite() { server_.reset(); }

  static HttpResponse call(std::string_view method, std::string_view target, const HeaderList& headers = {},
                           std::optional<std::string_view> body = std::nullopt) {
    // Each call opens a connection of its own, so no test depends on the state an earlier request
    // left behind. A missing reply throws, which GoogleTest reports as a failure of the running
    // test.
    HttpClient client(server_->port());
    auto reply = client.request(method, target, headers, body);
    if (!reply) throw std::runtime_error("no reply");
    return *reply;
  }

  static HttpResponse login(std::string_view body, std::string content_type = "application/json") {
    return call("POST", "/auth", {{"content-type", std::move(content_type)}}, body);
  }

  static std::string token_of(const HttpResponse& reply) {
    auto body = json::read<routes::TokenBody>(reply.body);
    if (!body) throw std::runtime_error("not a TokenBody: " + reply.body);
    return body->token;
  }

  static std::uint64_t exp_of(const std::string& token) {
    // A JWT is header.payload.signature, and this cuts out the part between the first and the last
    // dot: for "aa.bbb.cc" the dots are at 2 and 6, so it takes 3 characters from position 3,
    // "bbb". The signature is not checked here.
    auto payload =
        text::base64url_decode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
    return json::read<claims::Claims>(payload.value_or(""))->exp;
  }

  static std::string good_login() {
    return R"({"username":"Operator","password":")" + std::string(password) + R"("})";
  }

  // Shared by the suite's tests and released in TearDownTestSuite, so the server ends with the
  // suite and not at process exit.
  static inline std::unique_ptr<testing::LocalServer> server_;
};

TEST_F(Login, GivesAnHourLongTokenForTheConfiguredLogin) {
  // The clock is read on both sides of the login because the moment of signing is unknown; the
  // expiry must lie an hour after some point between the two. Expiry is counted in milliseconds
  // here, so an hour is 3'600'000.
  auto before = static_cast<std::uint64_t>(runtime::now_ms());
  HttpResponse reply = login(good_login());
  auto after = static_cast<std::uint64_t>(runtime::now_ms());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const std::string token = token_of(reply);
  EXPECT_EQ(reply.body, R"({"token":")" + token + R"("})");
  // Compared as text, so the order of the header's keys counts too.
  EXPECT_EQ(text::base64url_decode(token.substr(0, token.find('.'))), R"({"typ":"JWT","alg":"HS256"})");
  std::uint64_t exp = exp_of(token);
  EXPECT_GE(exp, before + 3'600'000);
  EXPECT_LE(exp, after + 3'600'000);
  EXPECT_EQ(call("GET", "/protected", {{"authorization", "Bearer " + token}}).status, 200u);
}

TEST_F(Login, AcceptsExtraKeysAndTheArrayForm) {
  EXPECT_EQ(login(R"({"extra":[1],"password":"密码","username":"Operator"})").status, 200u);
  // In the array form the values are taken by position: user name first, then password.
  EXPECT_EQ(login(R"(["Operator","密码"])").status, 200u);
  // A media type ending in +json is accepted as JSON, and its parameters are ignored.
  EXPECT_EQ(login(good_login(), "application/problem+json; charset=utf-8").status, 200u);
}

TEST_F(Login, RefusesAnyOtherNameOrPasswordAlike) {
  // Case and surrounding spaces count, in the name and in the password. "123456" has the six bytes
  // needed to reach the comparison. All cases get the same text, so a caller cannot tell which of
  // the two was wrong.
  const std::vector<std::string> bodies = {
      R"({"username":"operator","password":"密码"})",   R"({"username":"Operator ","password":"密码"})",
      R"({"username":" Operator","password":"密码"})",  R"({"username":"Operator","password":"密码 "})",
      R"({"username":"Operator","password":"123456"})", R"({"username":"Op","password":"密码"})",
  };
  for (const auto& body : bodies) {
    HttpResponse reply = login(body);
    EXPECT_EQ(reply.status, 401u) << body;
    EXPECT_EQ(reply.body, "wrong username or password");
    EXPECT_EQ(reply.header("content-type"), "text/plain; charset=utf-8");
  }
}

TEST_F(Login, RejectsBodiesBeforeComparing) {
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string body;
    unsigned status;
    std::string starts_with;
  };
  // Broken rules and shapes give 422, while text that is not complete JSON gives 400. Two bodies
  // have both an empty name or a short password at fault; where both are wrong, the message names
  // the password, which comes first in that body.
  const std::vector<Case> cases = {
      {R"({"username":"Operator","password":"12345"})", 422,
       deserialize + "the length of password must be greater than or equal to 6"},
      {R"({"username":"","password":"密码"})", 422, deserialize + "username must not be empty"},
      {R"({"password":"12345","username":""})", 422,
       deserialize + "the length of password must be greater than or equal to 6"},
      {R"({"username":"Operator"})", 422, deserialize + "missing field `password`"},
      {R"({"username":"Operator","username":"x","password":"密码"})", 422,
       deserialize + "duplicate field `username`"},
      {R"({"username":"Operator","password":123456})", 422, deserialize + "invalid type"},
      {R"({"username":"Operator",)", 400, "Failed to parse the request body as JSON: "},
  };
  for (const auto& c : cases) {
    HttpResponse reply = login(c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_TRUE(reply.body.starts_with(c.starts_with)) << reply.body;
    // The rejected password must not be echoed. This also covers the numeric 123456, whose digits
    // contain 12345.
    EXPECT_EQ(reply.body.find("12345"), std::string::npos) << reply.body;
  }
  HttpResponse wrong_type = login(good_login(), "text/plain");
  EXPECT_EQ(wrong_type.status, 415u);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");

  // The password alone is 2 MiB, 2,097,152 bytes, and the JSON around it makes the body slightly
  // longer.
  std::string huge = R"({"username":"Operator","password":")" + std::string(2 * 1024 * 1024, 'x') + R"("})";
  HttpResponse too_long = login(huge);
  EXPECT_EQ(too_long.status, 413u);
  EXPECT_EQ(too_long.body, "Failed to buffer the request body: length limit exceeded");
}

// Refused as the body reader words it, with the headers of any other answer, so that a web
// client on another origin sees the error rather than a CORS failure.
TEST_F(Login, AnswersABodyThatCannotBeReadWith400) {
  const std::string head =
      "POST /auth HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\n"
      "transfer-encoding: chunked\r\n\r\n";
  // Three broken chunks: a size that is not hexadecimal, two bytes of data followed by "XY" where
  // a line break belongs, and a size of 17 hex digits, 2^64, which does not fit in 64 bits.
  for (std::string_view body :
       {"zz\r\n{}\r\n0\r\n\r\n", "2\r\n{}XY0\r\n\r\n", "10000000000000000\r\n{}\r\n0\r\n\r\n"}) {
    HttpClient client(server_->port());
    client.send(head + std::string(body));
    auto reply = client.read_response();
    ASSERT_TRUE(reply) << body;
    EXPECT_EQ(reply->status, 400u) << body;
    EXPECT_EQ(reply->body, "Failed to buffer the request body: bad chunk") << body;
    EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8") << body;
    EXPECT_EQ(reply->header("access-control-allow-origin"), "*") << body;
    // After a bad chunk there is no telling where the next request would begin, so the connection
    // cannot be used again.
    EXPECT_EQ(reply->header("connection"), "close") << body;
    EXPECT_TRUE(client.closed_by_peer()) << body;
  }
}

TEST_F(Login, RefreshGivesALaterTokenAndKeepsTheOldOne) {
  const std::string first = token_of(login(good_login()));
  // Expiry has millisecond resolution, so without the pause both tokens could carry the same value
  // and the strict comparison below would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  HttpResponse reply = call("GET", "/auth", {{"authorization", "Bearer " + first}});
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  const std::string second = token_of(reply);
  EXPECT_GT(exp_of(second), exp_of(first));
  // Refreshing does not revoke anything: the first token is accepted until its own expiry.
  EXPECT_EQ(call("GET", "/protected", {{"authorization", "Bearer " + first}}).status, 200u);
  EXPECT_EQ(call("GET", "/protected", {{"authorization", "Bearer " + second}}).status, 200u);
}

TEST_F(Login, RefreshTakesOnlyTheHeaderToken) {
  const std::string token = token_of(login(good_login()));
  // No token, a token in the query, and a scheme in lower case are all refused on the refresh
  // route.
  for (const auto& reply : {call("GET", "/auth"), call("GET", "/auth?jwt=" + token),
                            call("GET", "/auth", {{"authorization", "bearer " + token}})}) {
    EXPECT_EQ(reply.status, 401u);
    EXPECT_EQ(reply.body, "");
  }
  // The check sits on the GET route alone: another method is refused as such.
  EXPECT_EQ(call("DELETE", "/auth").status, 405u);
  // The trailing slash makes it another path, which has no route.
  EXPECT_EQ(call("POST", "/auth/").status, 404u);
}

TEST_F(Login, HeaderFormsOverTheWire) {
  const std::string token = token_of(login(good_login()));
  struct Case {
    HeaderList headers;
    unsigned status;
  };
  // The header's name may be in any case, but the scheme must be exactly "Bearer" with one space
  // after it. When the header is repeated, the first one decides, whether it is good or bad. Stray
  // non-ASCII bytes after the token spoil it.
  const std::vector<Case> cases = {
      {{{"Authorization", "Bearer " + token}}, 200},
      {{{"authorization", "bearer " + token}}, 401},
      {{{"authorization", "Bearer  " + token}}, 401},
      {{{"authorization", "Bearer " + token}, {"authorization", "Bearer garbage"}}, 200},
      {{{"authorization", "Bearer garbage"}, {"authorization", "Bearer " + token}}, 401},
      {{{"authorization", "Bearer " + token + "\xC3\xA9"}}, 401},
  };
  for (const auto& c : cases) {
    HttpResponse reply = call("GET", "/protected", c.headers);
    EXPECT_EQ(reply.status, c.status) << c.headers.front().second;
    if (c.status == 401) {
      EXPECT_EQ(reply.body, "");
    }
  }
}

TEST_F(Login, QueryTokenCountsOnlyOnTheWebStream) {
  const std::string token = token_of(login(good_login()));
  EXPECT_EQ(call("GET", "/web-sse?jwt=" + token).status, 200u);
  // A good token in the query is enough even beside a bad header; the next line shows that the
  // header serves when the query has none.
  EXPECT_EQ(call("GET", "/web-sse?jwt=" + token, {{"authorization", "Bearer nonsense"}}).status, 200u);
  EXPECT_EQ(call("GET", "/web-sse", {{"authorization", "Bearer " + token}}).status, 200u);
  EXPECT_EQ(call("GET", "/web-sse?jwt=").status, 401u);
  EXPECT_EQ(call("GET", "/web-sse?jwt=" + token + "x").status, 401u);
  // The same query token is ignored by the header check, so this request counts as having no
  // token.
  EXPECT_EQ(call("GET", "/protected?jwt=" + token).status, 401u);
}

}  // namespace
}  // namespace corvane::http::auth
