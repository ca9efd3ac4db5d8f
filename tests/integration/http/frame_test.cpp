/*
 * Sends hand-written bytes to a live server and checks where it takes each request to end, what it
 * answers and whether the connection stays open. The echo handler returns the method, target and
 * body size, so a reply shows how the request was understood. One server, started with half-second
 * limits and the event stream routes added, serves the whole suite, while each test opens its own
 * connections.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/web_sse.hpp"
#include "http_client.hpp"
#include "local_server.hpp"
#include "runtime/clock.hpp"

// How the server frames requests and when it lets a connection go, against a router served
// in-process with short limits.
namespace corvane::http {
namespace {

using testing::HttpClient;
using namespace std::chrono_literals;

// Stays at zero unless bytes meant as a body are run as a request. It is atomic because handlers
// run on the server's threads.
std::atomic<int> deletes{0};

Task<Response> echo(Request& request) {
  co_return Response::text(200,
                           request.method + " " + request.target + " " + std::to_string(request.body.size()));
}

Task<Response> count_delete(Request&) {
  ++deletes;
  co_return Response::empty(204);
}

// Decides from the headers alone and calls next only when authorization is present, so a refusal
// needs nothing from the body.
Task<Response> check(Request& request, const Handler& next) {
  if (!request.headers.contains("authorization")) co_return Response::empty(401);
  co_return co_await next(request);
}

constexpr ServerLimits short_limits{500ms, 500ms, 500ms, 0};

class Frame : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The event stream test signs its token with this same secret; the two must stay equal for the
    // stream to be admitted.
    auth::init_jwt_keys("frame secret");
    Router router;
    router.route("/echo", get(echo).post(echo).del(count_delete)).route("/guarded", post(echo).layer(check));
    server_ = std::make_unique<testing::LocalServer>(web_sse::routes(std::move(router)), short_limits);
  }
  // Stops the server at the end of the suite instead of leaving it to static destruction.
  static void TearDownTestSuite() { server_.reset(); }
  static HttpClient connect() { return HttpClient(server_->port()); }

  static inline std::unique_ptr<testing::LocalServer> server_;
};

TEST_F(Frame, RefusesABodyBeforeReadingIt) {
  // One target is refused by its layer with 401, the other has no route and gets 404. The unread
  // million bytes rule out reusing the connection, so both must close.
  for (const char* target : {"/guarded", "/nowhere"}) {
    auto client = connect();
    // No body follows: the answer must come from the head alone, and no "100 Continue".
    client.send(std::string("POST ") + target +
                " HTTP/1.1\r\nhost: x\r\ncontent-length: 1000000\r\nexpect: 100-continue\r\n\r\n");
    auto reply = client.read_response(5s);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, std::string(target) == "/guarded" ? 401u : 404u);
    EXPECT_EQ(reply->header("connection"), "close");
    EXPECT_TRUE(client.closed_by_peer(5s)) << target;
  }

  auto admitted = connect();
  admitted.send(
      "POST /guarded HTTP/1.1\r\nhost: x\r\nauthorization: x\r\ncontent-length: 3\r\n"
      "expect: 100-continue\r\n\r\n");
  // Once the layer admits the request, the interim 100 comes first; only then is the body sent,
  // and the final answer counts its 3 bytes.
  auto go_on = admitted.read_response(5s);
  ASSERT_TRUE(go_on);
  EXPECT_EQ(go_on->status, 100u);
  admitted.send("abc");
  auto reply = admitted.read_response(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "POST /guarded 3");
}

TEST_F(Frame, DropsASmallRefusedBodyAndGoesOn) {
  auto client = connect();
  // Both requests go out in one send. The five bytes of "hello" must be skipped exactly, or the
  // second request would be read from the wrong place. Unlike the large refused body, this one
  // doesn't cost the connection.
  client.send(
      "POST /guarded HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello"
      "GET /echo HTTP/1.1\r\nhost: x\r\n\r\n");
  auto refused = client.read_response();
  auto next = client.read_response();
  ASSERT_TRUE(refused && next);
  EXPECT_EQ(refused->status, 401u);
  EXPECT_EQ(next->body, "GET /echo 0");
}

// A body whose length cannot be told must not be taken as empty: its bytes would run as
// the next request.
TEST_F(Frame, AnswersATransferEncodingThatDoesNotEndInChunkedWith400) {
  // In "chunked, identity" chunked is present but not last. The final case puts a second header
  // line into the request, which together with the first reads as "chunked, gzip".
  for (const char* coding : {"identity", "gzip", "chunked, identity", "chunked\r\ntransfer-encoding: gzip"}) {
    auto client = connect();
    // The DELETE sits where a body would be. Were the body taken as empty, it would run next and
    // raise the counter checked at the end.
    client.send(std::string("POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: ") + coding +
                "\r\n\r\nDELETE /echo HTTP/1.1\r\nhost: x\r\n\r\n");
    auto reply = client.read_response();
    ASSERT_TRUE(reply) << coding;
    EXPECT_EQ(reply->status, 400u) << coding;
    EXPECT_TRUE(client.closed_by_peer()) << coding;
  }
  EXPECT_EQ(deletes.load(), 0);
}

TEST_F(Frame, RoutesAnAbsoluteFormTargetByItsPath) {
  auto client = connect();
  // The scheme is matched in any case, host and port are dropped, and the query stays in the
  // target. The last target has a query but no path, so it matches no route; its empty expected
  // body stands for a 404.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://example.test/echo?a=1", "GET /echo?a=1 0"},
      {"HTTP://example.test:8080/echo", "GET /echo 0"},
      {"https://example.test?x", ""},
  };
  for (const auto& [target, body] : cases) {
    auto reply = client.request("GET", target);
    ASSERT_TRUE(reply) << target;
    EXPECT_EQ(reply->status, body.empty() ? 404u : 200u) << target;
    EXPECT_EQ(reply->body, body) << target;
  }
}

// Closing at once would reset the connection and could destroy the answer unread.
TEST_F(Frame, AMalformedRequestGetsItsAnswerBeforeTheClose) {
  auto client = connect();
  // The 256 KiB after the bad request line are still arriving when the server answers, and closing
  // a socket with unread data is what makes TCP send a reset.
  client.send("GET\r\n\r\n" + std::string(256 * 1024, 'x'));
  auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400u);
}

TEST_F(Frame, ClosesSlowClientsButNotAnOpenEventStream) {
  const auto token = auth::claims::issue_token(auth::Keys("frame secret"), runtime::now_ms());
  ASSERT_TRUE(token);
  // Opened before the slow clients, so the stream has been up longer than any of them when they
  // are dropped.
  auto stream = connect();
  stream.send_request("GET", "/web-sse?jwt=" + *token);
  auto head = stream.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200u);

  // Four ways to be slow: a head without its closing blank line, a kept-alive connection with no
  // second request, 3 of 10 promised body bytes, and a connection that never sends anything.
  auto unfinished_head = connect();
  unfinished_head.send("GET /echo HTTP/1.1\r\nhost: x\r\n");
  auto idle = connect();
  ASSERT_TRUE(idle.request("GET", "/echo"));
  auto stalled_body = connect();
  stalled_body.send("POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 10\r\n\r\nabc");
  auto silent = connect();

  for (auto* client : {&unfinished_head, &idle, &stalled_body, &silent}) {
    EXPECT_TRUE(client->closed_by_peer(5s));
  }
  // Well past every limit, the stream is still open and still speaks.
  EXPECT_FALSE(stream.closed_by_peer(1s));
  web_sse::notify_groups_updated({});
  // An open socket alone would not prove that the stream still works, so an event has to arrive on
  // it.
  auto event = stream.read_chunk(5s);
  ASSERT_TRUE(event);
  EXPECT_NE(event->find("groups_updated"), std::string::npos);
}

}  // namespace
}  // namespace corvane::http
