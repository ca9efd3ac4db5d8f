/*
 * Drives the HTTP server over loopback sockets and checks what a client sees on the wire: status,
 * CORS headers, body framing, reuse of the connection and how it ends. Most cases share a fixture
 * that serves a small router to HttpClient. The cases about stalled writes and closing use a raw
 * socket with a small receive buffer, so that the server's writes block once the client stops
 * reading. Streamed bodies run on the server's side and tell the test's thread of their end
 * through atomics. The last test binds listeners without a server.
 */
#include "http/server.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async_testing.hpp"
#include "http/router.hpp"
#include "http_client.hpp"
#include "local_server.hpp"

namespace corvane::http {
namespace {

using testing::HttpClient;
using testing::LocalServer;
using namespace std::chrono_literals;

// Compared as one whole header value, so the order and spacing of the names count.
const std::string vary = "origin, access-control-request-method, access-control-request-headers";

// The reply names the method and the number of body bytes received, so a test can tell what
// reached the handler: a POST of "abc" gives "POST 3". A body that could not be read arrives as
// body_error, and the handler itself turns it into the 413.
Task<Response> echo(Request& request) {
  if (request.body_error)
    co_return Response::text(413, "Failed to buffer the request body: " + request.body_error->message());
  co_return Response::text(200, request.method + " " + std::to_string(request.body.size()));
}

// Sets two headers that the server also sets. The tests expect the server to replace the origin
// with "*" but to keep this vary value and add its own after it.
Task<Response> own_cors_headers(Request&) {
  auto response = Response::text(200, "own");
  response.headers.add("vary", "accept-encoding");
  response.headers.add("access-control-allow-origin", "https://example.test");
  co_return response;
}

Task<Response> boom(Request&) {
  throw std::runtime_error("handler fault");
  // Never reached, but a co_return is what makes this function a coroutine, so the exception
  // travels through the Task and not out of the plain call.
  co_return Response::empty(200);
}

// Only the presence of the header counts, not its value. Without it `next` is not called, so the
// wrapped handler never runs.
Task<Response> check(Request& request, const Handler& next) {
  if (!request.headers.contains("authorization")) co_return Response::empty(401);
  co_return co_await next(request);
}

// Gives "data: N" for N = pieces down to 1, one piece at a time, then ends.
class Countdown final : public StreamBody {
 public:
  explicit Countdown(int pieces) : left_(pieces) {}
  // The decrement comes after the value is taken: Countdown(3) gives 3, 2 and 1, and the fourth
  // call ends the stream without adding a piece.
  Task<Next> next(std::vector<Piece>& pieces) override {
    if (left_ == 0) co_return Next::end;
    pieces.push_back(std::make_shared<const std::string>("data: " + std::to_string(left_--) + "\n\n"));
    co_return Next::more;
  }

 private:
  int left_;
};

// Sends one event, then waits for ever; counts the stops that end the wait.
std::atomic<int> endless_stopped{0};

class Endless final : public StreamBody {
 public:
  Task<Next> next(std::vector<Piece>& pieces) override {
    if (!sent_) {
      sent_ = true;
      pieces.push_back(std::make_shared<const std::string>(":ok\n\n"));
      co_return Next::more;
    }
    // The timer is a member so that stop() can reach it while next() is suspended on it. An hour
    // is far longer than the test waits, so in practice only the cancel ends it.
    forever_.emplace(co_await asio::this_coro::executor, std::chrono::hours(1));
    // as_tuple hands the cancellation back as a value instead of throwing it, so the coroutine
    // goes on to the normal end of the stream.
    co_await forever_->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Next::end;
  }
  // May come before the first wait, when there is no timer yet, hence the check. The stop is
  // counted either way.
  void stop() noexcept override {
    ++endless_stopped;
    if (forever_) forever_->cancel();
  }

 private:
  bool sent_ = false;
  std::optional<asio::steady_timer> forever_;
};

// Each request gets a body of its own, because sent_ and the timer belong to one stream.
Task<Response> endless(Request&) {
  Response response;
  response.headers.add("content-type", "text/event-stream");
  response.stream = std::make_shared<Endless>();
  co_return response;
}

// The check layer wraps only /guarded, so the same echo handler is open on /echo and behind the
// header check there.
Router test_router() {
  Router router;
  router.route("/echo", get(echo).post(echo))
      .route("/own-cors", get(own_cors_headers))
      .route("/boom", get(boom))
      .route("/guarded", get(echo).layer(check))
      .route("/stream", get([](Request&) -> Task<Response> {
               Response response;
               response.stream = std::make_shared<Countdown>(3);
               co_return response;
             }))
      .route("/endless", get(endless));
  return router;
}

// GoogleTest builds a new fixture object for each test, so no test sees the connections or server
// state of another. A test that calls connect() twice has two independent clients.
class HttpServer : public ::testing::Test {
 protected:
  LocalServer server{test_router()};
  HttpClient connect() { return HttpClient(server.port()); }
};

// /nowhere has no route and /guarded would answer 401, so a 200 on both shows that OPTIONS is
// answered before routing and layers. It holds for a bare OPTIONS too, without the headers of a
// real preflight. All six requests share one connection.
TEST_F(HttpServer, AnswersAPreflightOnAnyPath) {
  auto client = connect();
  for (const char* path : {"/echo", "/nowhere", "/guarded"}) {
    for (bool with_headers : {false, true}) {
      testing::HeaderList headers;
      if (with_headers) {
        headers = {{"origin", "https://app.test"},
                   {"access-control-request-method", "PUT"},
                   {"access-control-request-headers", "authorization"}};
      }
      auto response = client.request("OPTIONS", path, headers);
      ASSERT_TRUE(response) << path;
      EXPECT_EQ(response->status, 200);
      EXPECT_EQ(response->body, "");
      EXPECT_EQ(response->header("access-control-allow-origin"), "*");
      EXPECT_EQ(response->header("access-control-allow-methods"), "*");
      EXPECT_EQ(response->header("access-control-allow-headers"), "*");
      EXPECT_EQ(response->header("vary"), vary);
      // Browsers reject a wildcard origin together with credentials, so this header must stay
      // away.
      EXPECT_EQ(response->header("access-control-allow-credentials"), std::nullopt);
    }
  }
}

// The answers come from different places: no route, a layer, a method the route lacks, and the
// handler. Comparing the full list of vary values also catches a header that was added twice.
TEST_F(HttpServer, PutsTheCorsHeadersOnEveryOtherAnswer) {
  auto client = connect();
  struct Case {
    std::string method, path;
    unsigned status;
  };
  for (const auto& c : std::vector<Case>{{"GET", "/nowhere", 404},
                                         {"GET", "/guarded", 401},
                                         {"DELETE", "/echo", 405},
                                         {"GET", "/echo", 200}}) {
    auto response = client.request(c.method, c.path);
    ASSERT_TRUE(response) << c.path;
    EXPECT_EQ(response->status, c.status) << c.path;
    EXPECT_EQ(response->header("access-control-allow-origin"), "*") << c.path;
    EXPECT_EQ(response->header_values("vary"), std::vector<std::string>{vary}) << c.path;
    if (c.status != 200) {
      EXPECT_EQ(response->body, "");
    }
  }
  auto response = client.request("DELETE", "/echo");
  // HEAD is listed although the route names only get and post, because get serves HEAD as well.
  EXPECT_EQ(response->header("allow"), "GET,HEAD,POST");

  // The handler's origin is gone and a single "*" remains, while vary keeps both values, the
  // handler's first.
  response = client.request("GET", "/own-cors");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header_values("access-control-allow-origin"), std::vector<std::string>{"*"});
  EXPECT_EQ(response->header_values("vary"), (std::vector<std::string>{"accept-encoding", vary}));
}

TEST_F(HttpServer, AnswersHeadWithTheHeadersOfGet) {
  auto client = connect();
  auto response = client.request("HEAD", "/echo");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->header("content-length"), "6");  // "HEAD 0": the GET handler ran
  // Nothing of a body was sent: the next answer on the connection reads cleanly.
  response = client.request("GET", "/echo");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET 0");
}

// All three requests are sent before any answer is read. The server must take exactly the three
// body bytes of the first, or "abc" would run into the next request line, and the 404 in the
// middle must not end the connection.
TEST_F(HttpServer, AnswersRequestsOnOneConnectionInOrder) {
  auto client = connect();
  client.send(
      "POST /echo HTTP/1.1\r\nhost: x\r\ncontent-length: 3\r\n\r\nabc"
      "GET /nowhere HTTP/1.1\r\nhost: x\r\n\r\n"
      "GET /echo HTTP/1.1\r\nhost: x\r\n\r\n");
  auto first = client.read_response();
  auto second = client.read_response();
  auto third = client.read_response();
  ASSERT_TRUE(first && second && third);
  EXPECT_EQ(first->body, "POST 3");
  EXPECT_EQ(second->status, 404);
  EXPECT_EQ(third->body, "GET 0");
}

// HTTP/1.0 closes after one answer unless the client asks for keep-alive, and the server confirms
// that in its own connection header.
TEST_F(HttpServer, SpeaksHttp10) {
  auto closing = connect();
  closing.send("GET /echo HTTP/1.0\r\n\r\n");
  auto response = closing.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "GET 0");
  EXPECT_TRUE(closing.closed_by_peer());

  auto kept = connect();
  kept.send("GET /echo HTTP/1.0\r\nconnection: keep-alive\r\n\r\n");
  response = kept.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->header("connection"), "keep-alive");
  // An answer to this second request proves that the connection was kept.
  kept.send("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(kept.read_response());
}

// The preface has the shape of a request line, yet it gets neither a routed answer nor a 400: the
// connection just closes.
TEST_F(HttpServer, ClosesAConnectionThatOpensWithTheHttp2Preface) {
  auto client = connect();
  client.send(std::string_view("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"));
  EXPECT_FALSE(client.read_response(5s));
  EXPECT_TRUE(client.closed_by_peer());
}

// The request line lacks a target and a version. After such input there is no reliable start of a
// next request, so the close belongs to the expected result.
TEST_F(HttpServer, AnswersMalformedRequestsWith400) {
  auto client = connect();
  client.send("GET\r\n\r\n");
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 400);
  EXPECT_TRUE(client.closed_by_peer());
}

// The limit is inclusive: 2 * 1024 * 1024 = 2097152 bytes pass, and one more byte is refused. The
// 413 text is written by echo, which shows that the handler still runs, with body_error set.
TEST_F(HttpServer, ReadsBodiesUpTo2MiB) {
  auto client = connect();
  const std::string body(max_body_size, 'x');
  auto response = client.request("POST", "/echo", {}, body);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->body, "POST 2097152");

  response = client.request("POST", "/echo", {}, body + "y");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

// A chunked request announces no total length, so the limit can only be met while reading. Hex
// 100000 is 1048576, the size of `piece`, and three of them make 3 MiB against a limit of 2 MiB.
// The client sends everything before it reads, so the 413 has to reach it in spite of the surplus
// bytes.
TEST_F(HttpServer, RefusesAChunkedBodyOverTheLimit) {
  auto client = connect();
  client.send("POST /echo HTTP/1.1\r\nhost: x\r\ntransfer-encoding: chunked\r\n\r\n");
  const std::string piece(1024 * 1024, 'z');
  for (int i = 0; i < 3; ++i) {
    client.send("100000\r\n");
    client.send(piece);
    client.send("\r\n");
  }
  client.send("0\r\n\r\n");
  auto response = client.read_response();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(response->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_peer());
}

// `other` is opened before the fault to show that existing connections survive it, and the last
// connect() shows that new ones are still accepted. The failing client gets no response at all,
// not a 500.
TEST_F(HttpServer, AHandlerFaultClosesOnlyItsConnection) {
  auto failing = connect();
  auto other = connect();
  failing.send_request("GET", "/boom");
  EXPECT_FALSE(failing.read_response(5s));
  EXPECT_TRUE(failing.closed_by_peer());
  auto response = other.request("GET", "/echo");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(connect().request("GET", "/echo"));
}

TEST_F(HttpServer, StreamsAChunkedBodyPieceByPiece) {
  auto client = connect();
  client.send_request("GET", "/stream");
  auto head = client.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("transfer-encoding"), "chunked");
  EXPECT_EQ(head->header("content-length"), std::nullopt);
  EXPECT_EQ(head->header("access-control-allow-origin"), "*");
  EXPECT_EQ(client.read_chunk(), "data: 3\n\n");
  EXPECT_EQ(client.read_chunk(), "data: 2\n\n");
  EXPECT_EQ(client.read_chunk(), "data: 1\n\n");
  // The empty chunk is the end mark of the body. It has to be read before the next response on
  // this connection can be.
  EXPECT_EQ(client.read_chunk(), "");
  // The connection goes on after the stream.
  EXPECT_TRUE(client.request("GET", "/echo"));
}

TEST_F(HttpServer, EndsAStreamWhenTheClientGoesAway) {
  // The counter is shared by the whole program, so the test looks at the difference and not at the
  // absolute value.
  const int before = endless_stopped.load();
  {
    auto client = connect();
    client.send_request("GET", "/endless");
    ASSERT_TRUE(client.read_head());
    EXPECT_EQ(client.read_chunk(), ":ok\n\n");
    // Silence here shows that the stream is inside its long wait. Leaving the block then drops the
    // client, and the server has to notice that without having anything to write.
    EXPECT_FALSE(client.read_chunk(200ms));
  }
  // The stop happens on the server's side at its own pace, so it is polled for, with a bound. The
  // exact +1 below also rejects a second stop for the same stream.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (endless_stopped.load() == before && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(endless_stopped.load(), before + 1);
}

// Whether the server ended a streamed body, as its workers tell it to the test's thread: it
// stopped the body, or let it go once a write failed (the two may come in either order when
// the send limit cancels both the write and the watch of the read side).
class Lifetime {
 public:
  // Only ever sets the flag, so it does no harm when both stop() and the destructor call it.
  void mark_ended() noexcept { ended_ = true; }
  bool was_ended() const noexcept { return ended_; }

 private:
  std::atomic<bool> ended_{false};
};

constexpr std::size_t large_size = 8 * 1024 * 1024;
constexpr std::size_t piece_size = 32 * 1024;

// Gives `count` pieces of `piece_size` bytes (without end when `count` is 0), each a turn of
// the loop after the previous one, as an event stream's events come; waits `silence` before
// the last one.
class Pieces final : public StreamBody {
 public:
  Pieces(std::shared_ptr<Lifetime> lifetime, std::size_t count, std::chrono::milliseconds silence = {})
      : lifetime_(std::move(lifetime)), count_(count), silence_(silence) {}
  // A `count` of 0 skips both the end and the silence. With 256 pieces the silence comes when
  // sent_ is 255, just before the last piece, and the call after that one gives the end.
  Task<Next> next(std::vector<Piece>& pieces) override {
    if (count_ != 0 && sent_ == count_) co_return Next::end;
    co_await testing::yield();
    if (count_ != 0 && sent_ + 1 == count_ && silence_.count() > 0) co_await testing::pause(silence_);
    pieces.push_back(std::make_shared<const std::string>(piece(sent_++)));
    co_return Next::more;
  }
  // Also runs after a stream that was sent in full, so the mark alone does not tell a cut stream
  // from a finished one.
  ~Pieces() override { lifetime_->mark_ended(); }
  void stop() noexcept override { lifetime_->mark_ended(); }

  // Static and computed from the index alone, so that chunked_pieces can rebuild the same bytes.
  // Neighbouring pieces differ in their letter (0 is all 'a', 1 all 'b', 26 'a' again), which
  // makes a lost or swapped piece show up.
  static std::string piece(std::size_t index) {
    return std::string(piece_size, static_cast<char>('a' + index % 26));
  }

 private:
  std::shared_ptr<Lifetime> lifetime_;
  std::size_t count_;
  std::chrono::milliseconds silence_;
  std::size_t sent_ = 0;
};

// The bytes of a chunked body of `count` pieces, as the server frames one piece per chunk.
std::string chunked_pieces(std::size_t count) {
  std::string body;
  // The chunk size is written in hex: 32768 becomes "8000". The empty chunk after the loop ends
  // the body.
  for (std::size_t i = 0; i < count; ++i) body += fmt::format("{:x}\r\n{}\r\n", piece_size, Pieces::piece(i));
  return body + "0\r\n\r\n";
}

// Well above a pause of a loaded machine's scheduler, so a client that reads is never cut by one.
constexpr auto send_limit = 1s;

// The routes of the send limit tests, each stream telling `lifetime` when it is stopped.
Router send_router(const std::shared_ptr<Lifetime>& lifetime) {
  // Both lambdas capture by copy, so each handler holds its own share of `lifetime` after
  // send_router has returned.
  const auto streamed = [lifetime](std::size_t count, std::chrono::milliseconds silence) {
    return [=](Request&) -> Task<Response> {
      Response response;
      response.headers.add("content-type", "text/event-stream");
      response.stream = std::make_shared<Pieces>(lifetime, count, silence);
      co_return response;
    };
  };
  Router router;
  // /flood never ends. /pieces sends 8 MiB / 32 KiB = 256 pieces, as many payload bytes as /large.
  // /late sends the same but is silent for 3 s before the last piece, three times the send limit.
  router
      .route("/large", get([](Request&) -> Task<Response> {
               co_return Response::text(200, std::string(large_size, 'x'));
             }))
      .route("/flood", get(streamed(0, {})))
      .route("/pieces", get(streamed(large_size / piece_size, {})))
      .route("/late", get(streamed(large_size / piece_size, 3 * send_limit)));
  return router;
}

// A client on a socket of its own with a small receive buffer, so that what it leaves
// unread fills the buffers between it and the server within a few MiB.
class RawClient {
 public:
  using Clock = std::chrono::steady_clock;

  RawClient(unsigned short port, std::string_view target, std::string_view version = "HTTP/1.1")
      : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), port_(port) {
    // Set before connect, because TCP settles the scale of the receive window while the connection
    // is being opened.
    const int window = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect");
    // Asking for a close makes the end of the connection mark the end of the reply, which
    // read_to_end relies on.
    const auto request =
        fmt::format("GET {} {}\r\nhost: 127.0.0.1\r\nconnection: close\r\n\r\n", target, version);
    // Taken before the send, so the time measured up to the server's close cannot come out shorter
    // than the server's own wait.
    sent_at_ = Clock::now();
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would kill the test program. A partial send counts as a failure too.
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      throw std::runtime_error("cannot send");
  }
  ~RawClient() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice.
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  Clock::time_point sent_at() const noexcept { return sent_at_; }

  void send(std::string_view bytes) {
    if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("cannot send");
  }

  // Takes what has arrived, once something has; false when nothing has by `timeout`.
  bool read_some(std::chrono::milliseconds timeout) {
    std::array<char, 4096> buffer{};
    if (!wait_readable(Clock::now() + timeout)) return false;
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    // The end of the connection and an error give false as well, not only the timeout.
    if (n <= 0) return false;
    raw_.append(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }

  // When the server's side of the connection left the established state (the server closed
  // it), as the kernel's table of connections tells; none within `timeout`. Reads nothing.
  std::optional<Clock::time_point> wait_server_closed(std::chrono::milliseconds timeout) const {
    sockaddr_in mine{};
    socklen_t size = sizeof mine;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&mine), &size);
    // The kernel's table prints ports as four uppercase hex digits, so 8080 is looked up as
    // ":1F90". This client's port was chosen by the kernel at connect, hence the getsockname call.
    const std::string ours = fmt::format(":{:04X}", ntohs(mine.sin_port));
    const std::string theirs = fmt::format(":{:04X}", port_);
    for (const auto deadline = Clock::now() + timeout; Clock::now() < deadline;) {
      std::ifstream table("/proc/net/tcp");
      bool established = false;
      for (std::string line; std::getline(table, line);) {
        std::istringstream row(line);
        std::string slot, local, remote, state;
        row >> slot >> local >> remote >> state;
        // Both ends are on this machine and have a row each. The server's row has its port as
        // local and the client's as remote; the client's own row has them the other way round and
        // does not match. State 01 is "established".
        established = established || (local.ends_with(theirs) && remote.ends_with(ours) && state == "01");
      }
      // A row in a later state and a row that is already gone both count as closed. The time is as
      // exact as the 5 ms polling allows.
      if (!established) return Clock::now();
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }

  // Takes `most` bytes every `interval` (everything as it comes by default) until the
  // server ends the connection; false when it has not by `timeout`.
  bool read_to_end(std::chrono::milliseconds timeout, std::size_t most = SIZE_MAX,
                   std::chrono::milliseconds interval = {}) {
    const auto deadline = Clock::now() + timeout;
    std::array<char, 64 * 1024> buffer{};
    // Turns are set on a fixed timetable and not counted from the end of the last read, so a slow
    // turn does not lower the average pace.
    for (auto turn = Clock::now();; turn += interval) {
      std::this_thread::sleep_until(turn);
      for (std::size_t taken = 0; taken < most;) {
        if (!wait_readable(deadline)) return false;
        const ssize_t n = ::recv(fd_, buffer.data(), std::min(buffer.size(), most - taken), 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes is an orderly close. Any error ends the reading too, but only ECONNRESET is
        // remembered as a reset.
        if (n <= 0) {
          reset_ = n < 0 && errno == ECONNRESET;
          return true;
        }
        raw_.append(buffer.data(), static_cast<std::size_t>(n));
        taken += static_cast<std::size_t>(n);
      }
    }
  }

  // Whether the server ended the connection with a reset rather than a close.
  bool reset() const noexcept { return reset_; }

  // What arrived after the response head.
  std::string body() const {
    // Empty until the whole head has arrived. Chunk sizes and line ends stay in, so chunked
    // replies are compared in their framed form.
    const auto end = raw_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : raw_.substr(end + 4);
  }

 private:
  bool wait_readable(Clock::time_point until) {
    // Clamped at zero because poll takes a negative timeout as "wait for ever". A hang-up or
    // socket error also makes poll return 1, and the recv that follows then reports it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    pollfd ready{fd_, POLLIN, 0};
    return ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0))) == 1;
  }

  int fd_;
  unsigned short port_;
  Clock::time_point sent_at_;
  std::string raw_;
  bool reset_ = false;
};

// A server with a short send limit whose streams tell `lifetime` when they are stopped.
struct SendLimitServer {
  // Must stay above `local`: members are initialised in order of declaration, and the router takes
  // its share of `lifetime`.
  std::shared_ptr<Lifetime> lifetime = std::make_shared<Lifetime>();
  LocalServer local{send_router(lifetime), ServerLimits{.send = send_limit}};
};

// With a reset, so that the client can tell the cut response from a whole one in every
// framing: a length, chunks, or (HTTP/1.0) the connection's end.
TEST(SendLimit, DisconnectsAClientThatTakesNothing) {
  for (const auto& [target, version] :
       {std::pair{"/large", "HTTP/1.1"}, std::pair{"/flood", "HTTP/1.1"}, std::pair{"/flood", "HTTP/1.0"}}) {
    SCOPED_TRACE(fmt::format("{} {}", target, version));
    // A new server for each case, since a Lifetime once marked stays marked.
    SendLimitServer server;
    RawClient client(server.local.port(), target, version);
    // Watches the kernel's table instead of reading, because each read would make room for the
    // server's writes and put off the cut.
    const auto closed = client.wait_server_closed(10s);
    ASSERT_TRUE(closed);
    // The close has to fall between 1 s and 4 s after the request: not before the limit, and with
    // some slack for a loaded machine.
    EXPECT_GE(*closed - client.sent_at(), send_limit);
    EXPECT_LT(*closed - client.sent_at(), 4 * send_limit);
    ASSERT_TRUE(client.read_to_end(10s));
    EXPECT_TRUE(client.reset());
    EXPECT_LT(client.body().size(), large_size);
    // /large is a plain text response without a stream, so nothing marks its lifetime.
    if (std::string_view(target) == "/flood") {
      EXPECT_TRUE(server.lifetime->was_ended());
    }
  }
}

TEST(SendLimit, NeverCutsAClientThatKeepsReading) {
  SendLimitServer server;
  struct Case {
    const char* target;
    std::string body;
  };
  for (const auto& c : {Case{"/large", std::string(large_size, 'x')},
                        Case{"/pieces", chunked_pieces(large_size / piece_size)}}) {
    SCOPED_TRACE(c.target);
    RawClient client(server.local.port(), c.target);
    // 16 KiB every 10 ms needs about 512 turns for 8 MiB, some 5 s in all. That is well over the 1
    // s limit, so the limit must apply to a lack of progress and not to the whole reply.
    ASSERT_TRUE(client.read_to_end(60s, 16 * 1024, 10ms));
    EXPECT_FALSE(client.reset());
    EXPECT_EQ(client.body().size(), c.body.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 8 MiB; the size
    // check above gives the readable hint.
    EXPECT_TRUE(client.body() == c.body);
  }
}

// The client reads as fast as it can, so the only long gap is the stream's own 3 s of silence. The
// reply arrives whole only if the limit of 1 s does not run while there is nothing to send.
TEST(SendLimit, DoesNotCountTheWaitForAStreamsNextPiece) {
  SendLimitServer server;
  RawClient client(server.local.port(), "/late");
  ASSERT_TRUE(client.read_to_end(60s));
  const auto body = chunked_pieces(large_size / piece_size);
  EXPECT_EQ(client.body().size(), body.size());
  EXPECT_TRUE(client.body() == body);
}

// The bytes sent after the last request reach the server while it still writes the reply,
// and stay unread in its kernel unless it reads them: closing on them would reset the
// connection and throw away the rest of the reply.
TEST(ClosingConnection, DeliversTheWholeReplyWhateverTheClientSendsAfter) {
  LocalServer server{send_router(std::make_shared<Lifetime>())};
  const std::string next_request = "GET /large HTTP/1.1\r\nhost: 127.0.0.1\r\n\r\n";
  // One request is 40 bytes, so the loop stops at 1639 of them, 65560 bytes.
  std::string pipelined;
  while (pipelined.size() < 64 * 1024) pipelined += next_request;
  struct Case {
    const char* version;
    bool after_first_bytes;  // or at once, pipelined behind the request
    std::string sent_after;
  };
  for (const auto& c : {Case{"HTTP/1.1", true, next_request}, Case{"HTTP/1.0", true, next_request},
                        Case{"HTTP/1.1", false, pipelined}}) {
    SCOPED_TRACE(fmt::format("{}, {} bytes {}", c.version, c.sent_after.size(),
                             c.after_first_bytes ? "after the first bytes" : "pipelined"));
    RawClient client(server.port(), "/large", c.version);
    // Once the first bytes are here the reply is under way, and the extra request lands in the
    // middle of it.
    if (c.after_first_bytes) {
      ASSERT_TRUE(client.read_some(10s));
    }
    client.send(c.sent_after);
    // 64 KiB every 10 ms spreads the 8 MiB over more than a second, so much of the reply is still
    // to come when the extra bytes arrive.
    ASSERT_TRUE(client.read_to_end(60s, 64 * 1024, 10ms));
    EXPECT_FALSE(client.reset());
    // Exactly one body: the first request asked for a close, so the later ones must not be
    // answered.
    EXPECT_EQ(client.body().size(), large_size);
    EXPECT_TRUE(client.body() == std::string(large_size, 'x'));
  }
}

TEST(BindListener, FollowsTheAddressRules) {
  asio::io_context loop;
  auto bound = bind_listener(loop.get_executor(), "127.0.0.1:0");
  ASSERT_TRUE(bound.ok());
  // Port 0 let the kernel choose a free port. `bound` keeps it taken, which the "Address already
  // in use" case below depends on.
  const auto port = bound->local_endpoint().port();
  EXPECT_NE(port, 0);

  // The port must be digits with at most one leading plus, and fit 16 bits: 65536 is one too many.
  // Spaces, a minus and a doubled plus are refused with the same message.
  for (const char* bad : {"127.0.0.1:", "127.0.0.1:abc", "127.0.0.1:65536", "127.0.0.1: 80", "127.0.0.1:80 ",
                          "127.0.0.1:-1", "127.0.0.1:++80"}) {
    auto result = bind_listener(loop.get_executor(), bad);
    ASSERT_FALSE(result.ok()) << bad;
    EXPECT_EQ(result.error().message(), "invalid port value") << bad;
  }
  auto in_use = bind_listener(loop.get_executor(), "127.0.0.1:" + std::to_string(port));
  ASSERT_FALSE(in_use.ok());
  EXPECT_EQ(in_use.error().message(), "Address already in use");

  // One plus sign and any extra zeros are accepted; both spellings mean port 0.
  auto plus = bind_listener(loop.get_executor(), "127.0.0.1:+0");
  ASSERT_TRUE(plus.ok()) << plus.error().message();
  auto zeros = bind_listener(loop.get_executor(), "127.0.0.1:00000");
  ASSERT_TRUE(zeros.ok()) << zeros.error().message();
  // The port is valid here, so the failure comes from the host. Its text is left unchecked because
  // it depends on the system's resolver.
  auto unresolvable = bind_listener(loop.get_executor(), "no such host.invalid:0");
  EXPECT_FALSE(unresolvable.ok());
}

}  // namespace
}  // namespace corvane::http
