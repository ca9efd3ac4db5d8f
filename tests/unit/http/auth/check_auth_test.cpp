/*
 * Sends hand-built requests through the two token middlewares and judges them by status: the inner
 * handler answers 200, so a 200 means the request got through and a 401 means it was stopped. The
 * plain middleware looks at the Authorization header, while the query variant also accepts a jwt
 * parameter in the target. Tokens are issued and checked with the shared KEYS, which have to be
 * set before the first token is made.
 */
#include "http/auth/check_auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "run_task.hpp"

namespace corvane::http::auth::check_auth {
namespace {

class TokenChecks : public ::testing::Test {
 protected:
  // Runs once, before any test of the suite. Since a later initialisation does not replace the
  // keys, the last test holds only if this is the first one in the process.
  static void SetUpTestSuite() { init_jwt_keys("test secret"); }

  static std::string fresh_token() { return *claims::issue_token(); }

  // The status the middleware answers, 200 meaning it let the request through.
  static unsigned status_through(Task<Response> (*middleware)(Request&, const Handler&), Request request) {
    // The middleware takes the request and the handler by reference, so both stay locals here that
    // outlive the run of the coroutine.
    Handler inner = [](Request&) -> Task<Response> { co_return Response::text(200, "inner"); };
    return testing::run(middleware(request, inner)).status;
  }

  // Each value becomes its own header line, in order. An empty vector sends no Authorization
  // header at all, which differs from one line with an empty value.
  static Request with_authorization(std::vector<std::string> values, std::string target = "/") {
    Request request;
    request.method = "GET";
    request.target = std::move(target);
    for (auto& value : values) request.headers.add("Authorization", std::move(value));
    return request;
  }
};

TEST_F(TokenChecks, HeaderFormIsExactlyBearerAndOneBlank) {
  const std::string token = fresh_token();
  struct Case {
    std::vector<std::string> values;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {{"Bearer " + token}, 200},
      {{}, 401},
      {{"bearer " + token}, 401},
      {{"BEARER " + token}, 401},
      {{"Bearer  " + token}, 401},
      {{"Bearer\t" + token}, 401},
      {{"Bearer " + token + " "}, 401},
      {{" Bearer " + token}, 401},
      {{"Bearer"}, 401},
      {{"Bearer "}, 401},
      {{token}, 401},
      {{"Bearer " + token + "\x01"}, 401},
      {{"Bearer " + token + "\x7F"}, 401},
      {{"Bearer " + token + "\xC3\xA9"}, 401},
      // Only the first line counts, whatever the later ones hold.
      {{"Bearer " + token, "Bearer nonsense"}, 200},
      {{"Bearer nonsense", "Bearer " + token}, 401},
      {{"", "Bearer " + token}, 401},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_through(&check_auth, with_authorization(c.values)), c.status)
        << (c.values.empty() ? "(none)" : c.values.front());
    // The header check is also called directly, so that it and the middleware cannot drift apart
    // on any row.
    EXPECT_EQ(claims::check_bearer_token(with_authorization(c.values).headers), c.status == 200);
  }
}

TEST_F(TokenChecks, RefusalIsAnEmpty401) {
  bool reached = false;
  Handler inner = [&](Request&) -> Task<Response> {
    reached = true;
    co_return Response::empty(200);
  };
  Request request = with_authorization({"Bearer x.y.z"});
  Response reply = testing::run(check_auth(request, inner));
  EXPECT_FALSE(reached);
  EXPECT_EQ(reply.status, 401u);
  EXPECT_EQ(reply.body, "");
  // No headers at all also means that the refusal carries no WWW-Authenticate challenge.
  EXPECT_EQ(reply.headers.size(), 0u);
}

TEST_F(TokenChecks, QueryFormOnlyWhereAllowed) {
  const std::string token = fresh_token();
  const std::string query_target = "/web-sse?jwt=" + token;
  EXPECT_EQ(status_through(&check_auth_query, with_authorization({}, query_target)), 200u);
  // A bad header does not end the matter here: the query token is still tried.
  EXPECT_EQ(status_through(&check_auth_query, with_authorization({"Bearer bad"}, query_target)), 200u);
  EXPECT_EQ(status_through(&check_auth_query, with_authorization({"Bearer " + token}, "/web-sse")), 200u);
  EXPECT_EQ(status_through(&check_auth_query, with_authorization({}, "/web-sse?a=1&jwt=" + token + "&b")),
            200u);
  // With a repeated parameter the last one decides: bad then good passes, while good then empty is
  // among the refused targets below.
  EXPECT_EQ(status_through(&check_auth_query, with_authorization({}, "/web-sse?jwt=bad&jwt=" + token)), 200u);
  EXPECT_EQ(status_through(&check_auth, with_authorization({}, query_target)), 401u);

  const std::vector<std::string> refused = {
      "/web-sse",
      "/web-sse?",
      "/web-sse?jwt=",
      "/web-sse?jwt",
      "/web-sse?JWT=" + token,
      "/web-sse?jwt=x.y.z",
      "/web-sse?jwt=" + token + "&jwt=",
  };
  for (const auto& target : refused) {
    EXPECT_EQ(status_through(&check_auth_query, with_authorization({}, target)), 401u) << target;
  }
}

TEST_F(TokenChecks, QueryValuesAreFormDecoded) {
  const std::string token = fresh_token();
  std::string encoded;
  // Escaping the dots and spelling the name j%77t shows that both names and values are
  // percent-decoded before they are compared.
  for (char c : token) encoded += c == '.' ? std::string("%2E") : std::string(1, c);
  EXPECT_EQ(status_through(&check_auth_query, with_authorization({}, "/web-sse?j%77t=" + encoded)), 200u);
  // A plus decodes to a blank, so the value becomes a blank followed by the token and is refused.
  EXPECT_EQ(status_through(&check_auth_query, with_authorization({}, "/web-sse?jwt=+" + token)), 401u);
}

TEST_F(TokenChecks, ASecondKeyInitialisationKeepsTheFirstKeys) {
  const std::string token = fresh_token();
  init_jwt_keys("another secret");
  EXPECT_EQ(KEYS->checking(), "test secret");
  EXPECT_TRUE(claims::check_bearer_token(with_authorization({"Bearer " + token}).headers));
}

}  // namespace
}  // namespace corvane::http::auth::check_auth
