#include "net/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fstream>
#include <thread>

#include "async_testing.hpp"

namespace corvane::net {
namespace {

using asio::ip::tcp;
using corvane::testing::run;
using corvane::testing::test_loop;

// A small HTTP/1.1 server on a free loopback port with a few fixed routes; it keeps
// connections alive and counts them. /trickle/N sends a body of N KiB, one KiB every 100 ms;
// /drip/N a body of N bytes, one every 200 ms; /chunked/N a chunked body of N bytes;
// /lie/N announces a body of 9e18 bytes, sends N and closes; /stop/N sends N bytes of a body
// of 2N and then nothing for 5 s; /announce/N sends only a head that announces N bytes, then
// nothing until the client hangs up; /slow answers nothing for 5 s; /redirect-to/PATH sends a
// redirect with a body of its own to PATH; /hinted/PATH an interim reply before PATH's. /sip
// takes the request's body SIP_STEP bytes at a time, 100 ms apart, and answers with its size;
// /choke takes SIP_STEP bytes of it and then nothing for 5 s. Its receive buffer is small, so
// a slow reader paces what a client sends.
class TestServer {
 public:
  static constexpr std::size_t SIP_STEP = 32 * 1024;

  TestServer() : acceptor_(test_loop(), tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    asio::co_spawn(test_loop(), accept_loop(), asio::detached);
  }
  ~TestServer() { acceptor_.close(); }

  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + std::string(path);
  }
  int connections() const { return connections_; }
  // Bytes of /big bodies handed to the kernel so far.
  std::size_t big_bytes_sent() const { return *big_sent_; }

 private:
  Task<void> accept_loop() {
    while (true) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      ++connections_;
      asio::co_spawn(test_loop(), serve(std::move(socket), big_sent_), asio::detached);
    }
  }

  static Task<void> serve(tcp::socket socket, std::shared_ptr<std::atomic<std::size_t>> big_sent) {
    std::string buffer;
    while (true) {
      auto [ec, head_end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                            asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      std::string head = buffer.substr(0, head_end);
      buffer.erase(0, head_end);
      std::size_t length = 0;
      if (auto at = head.find("Content-Length: "); at != std::string::npos)
        length = std::stoul(head.substr(at + 16));
      if (!co_await read_body(socket, buffer, length, target_of(head))) co_return;
      std::string body = buffer.substr(0, length);
      buffer.erase(0, length);
      if (!co_await answer(socket, head, body, *big_sent)) co_return;
    }
  }

  static std::string target_of(const std::string& head) {
    std::string target = head.substr(head.find(' ') + 1);
    return target.substr(0, target.find(' '));
  }

  static Task<bool> read_body(tcp::socket& socket, std::string& buffer, std::size_t length,
                              const std::string& target) {
    const bool sip = target == "/sip";
    const bool choke = target == "/choke";
    while (buffer.size() < length) {
      if (choke && buffer.size() >= SIP_STEP) {
        co_await pause(socket, std::chrono::seconds(5));
        co_return false;
      }
      if (sip) co_await pause(socket, std::chrono::milliseconds(100));
      const std::size_t rest = length - buffer.size();
      const std::size_t step = sip || choke ? std::min(SIP_STEP, rest) : rest;
      auto [ec, n] =
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer), asio::transfer_exactly(step),
                                    asio::as_tuple(asio::use_awaitable));
      if (ec) co_return false;
    }
    co_return true;
  }

  static Task<void> pause(tcp::socket& socket, std::chrono::milliseconds duration) {
    asio::steady_timer wait(socket.get_executor(), duration);
    co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
  }

  // Writes the head, then the body `piece` bytes at a time with `gap` before each.
  static Task<bool> send_in_pieces(tcp::socket& socket, std::string head, std::string body, std::size_t piece,
                                   std::chrono::milliseconds gap) {
    auto [ec, n] =
        co_await asio::async_write(socket, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    for (std::size_t at = 0; !ec && at < body.size(); at += piece) {
      if (gap.count() > 0) co_await pause(socket, gap);
      std::tie(ec, n) =
          co_await asio::async_write(socket, asio::buffer(std::string_view(body).substr(at, piece)),
                                     asio::as_tuple(asio::use_awaitable));
    }
    co_return !ec;
  }

  static std::string chunked(std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < size; at += 64 * 1024) {
      const std::size_t piece = std::min<std::size_t>(64 * 1024, size - at);
      out += fmt::format("{:x}\r\n{}\r\n", piece, std::string(piece, 'x'));
    }
    return out + "0\r\n\r\n";
  }

  static Task<bool> answer(tcp::socket& socket, const std::string& head, const std::string& body,
                           std::atomic<std::size_t>& big_sent) {
    const std::string target = target_of(head);
    auto reply = [&](std::string status, std::string content, std::string extra = {}) {
      return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(content.size()) + "\r\n" + extra +
             "\r\n" + content;
    };
    std::string out;
    if (target == "/hello") {
      out = reply("200 OK", "hello", "X-Test: a\r\n");
    } else if (target == "/echo") {
      out = reply("200 OK", head + body);
    } else if (target == "/missing") {
      out = reply("404 Not Found", "nope");
    } else if (target == "/redirect") {
      out = reply("302 Found", "", "Location: /hello\r\n");
    } else if (target.starts_with("/redirect-to/")) {
      out = reply("302 Found", "moved", "Location: " + target.substr(12) + "\r\n");
    } else if (target.starts_with("/hinted/")) {
      const std::string hints = "HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n";
      auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(hints), asio::as_tuple(asio::use_awaitable));
      co_return !ec && co_await answer(socket, "GET " + target.substr(7) + " HTTP/1.1\r\n", body, big_sent);
    } else if (target == "/sip") {
      out = reply("200 OK", std::to_string(body.size()));
    } else if (target.starts_with("/drip/")) {
      std::size_t size = std::stoul(target.substr(6));
      co_return co_await send_in_pieces(
          socket, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n",
          std::string(size, 'd'), 1, std::chrono::milliseconds(200));
    } else if (target.starts_with("/chunked/")) {
      co_return co_await send_in_pieces(socket, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
                                        chunked(std::stoul(target.substr(9))), 64 * 1024, {});
    } else if (target.starts_with("/lie/")) {
      co_await send_in_pieces(socket, "HTTP/1.1 200 OK\r\nContent-Length: 9000000000000000000\r\n\r\n",
                              std::string(std::stoul(target.substr(5)), 'x'), 64 * 1024, {});
      co_return false;
    } else if (target.starts_with("/big/") || target.starts_with("/narrow/")) {
      // /narrow/N: /big/N from a send buffer of a few KiB, so that what it hands over shows
      // what the client took in.
      if (target.starts_with("/narrow/")) socket.set_option(asio::socket_base::send_buffer_size(4096));
      std::size_t size = std::stoul(target.substr(target.find('/', 1) + 1));
      std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
      auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
      std::string piece(64 * 1024, 'x');
      for (std::size_t sent = 0; !ec && sent < size; sent += piece.size()) {
        piece.resize(std::min(piece.size(), size - sent));
        std::tie(ec, n) =
            co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        big_sent += n;
      }
      co_return !ec;
    } else if (target.starts_with("/trickle/")) {
      std::size_t pieces = std::stoul(target.substr(9));
      std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(pieces * 1024) + "\r\n\r\n";
      auto [ec, n] =
          co_await asio::async_write(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
      std::string piece(1024, 't');
      for (std::size_t sent = 0; !ec && sent < pieces; ++sent) {
        co_await pause(socket, std::chrono::milliseconds(100));
        std::tie(ec, n) =
            co_await asio::async_write(socket, asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      }
      co_return !ec;
    } else if (target.starts_with("/stop/")) {
      std::size_t size = std::stoul(target.substr(6));
      std::string half = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(2 * size) + "\r\n\r\n" +
                         std::string(size, 's');
      co_await asio::async_write(socket, asio::buffer(half), asio::as_tuple(asio::use_awaitable));
      co_await pause(socket, std::chrono::seconds(5));
      co_return false;
    } else if (target.starts_with("/announce/")) {
      std::string header = "HTTP/1.1 200 OK\r\nContent-Length: " + target.substr(10) + "\r\n\r\n";
      co_await asio::async_write(socket, asio::buffer(header), asio::as_tuple(asio::use_awaitable));
      char byte = 0;
      for (boost::system::error_code ec; !ec;) {
        std::tie(ec, std::ignore) =
            co_await socket.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      }
      co_return false;
    } else if (target == "/slow") {
      co_await pause(socket, std::chrono::seconds(5));
      co_return false;
    } else {
      out = reply("400 Bad Request", "");
    }
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  tcp::acceptor acceptor_;
  int connections_ = 0;
  // Every connection adds to it, each on whichever thread drives the loop at the time.
  std::shared_ptr<std::atomic<std::size_t>> big_sent_ = std::make_shared<std::atomic<std::size_t>>(0);
};

Request get(std::string url) {
  Request request;
  request.url = std::move(url);
  return request;
}

Client client(Limits limits = {}) {
  return Client(test_loop().get_executor(), limits);
}

TEST(HttpClient, ReadsStatusHeadersAndBody) {
  TestServer server;
  auto response = run(client().send(get(server.url("/hello"))));
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->headers.first("x-test"), "a");
  EXPECT_EQ(response->body, "hello");

  auto missing = run(client().send(get(server.url("/missing"))));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "nope");
}

TEST(HttpClient, SendsEmptyFieldsTheBodyLengthAndNoFieldsOfCurlsOwn) {
  TestServer server;
  Request put;
  put.method = "PUT";
  put.url = server.url("/echo");
  put.headers.add("X-Empty", "");
  put.headers.add("X-Full", "v");
  put.body = "abc";
  auto response = run(client().send(put));
  ASSERT_TRUE(response) << response.error().message();
  const std::string& echo = response->body;
  EXPECT_TRUE(echo.starts_with("PUT /echo HTTP/1.1\r\n")) << echo;
  EXPECT_NE(echo.find("\r\nX-Empty:"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\r\nX-Full: v\r\n"), std::string::npos) << echo;
  EXPECT_NE(echo.find("\r\nContent-Length: 3\r\n"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("Content-Type"), std::string::npos) << echo;
  EXPECT_EQ(echo.find("Expect"), std::string::npos) << echo;
  EXPECT_TRUE(echo.ends_with("\r\n\r\nabc")) << echo;
}

TEST(HttpClient, RefusesFieldsThatWouldSplitTheHead) {
  TestServer server;
  Request request = get(server.url("/hello"));
  request.headers.add("X-Bad", "a\r\nX-Injected: b");
  EXPECT_FALSE(run(client().send(request)));
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, KeepsItsConnectionAlive) {
  TestServer server;
  Client shared = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(shared.send(get(server.url("/hello")))));
  EXPECT_EQ(server.connections(), 1);
}

TEST(HttpClient, StreamsALargeBodyInPieces) {
  TestServer server;
  constexpr std::size_t size = 8 * 1024 * 1024;
  auto streamed = run(client().open(get(server.url("/big/" + std::to_string(size)))));
  ASSERT_TRUE(streamed) << streamed.error().message();
  EXPECT_EQ(streamed->status, 200);
  std::size_t total = 0;
  int pieces = 0;
  while (true) {
    auto chunk = run(streamed->body.next());
    ASSERT_TRUE(chunk) << chunk.error().message();
    if (!*chunk) break;
    EXPECT_EQ(chunk->value().find_first_not_of('x'), std::string::npos);
    total += chunk->value().size();
    ++pieces;
  }
  EXPECT_EQ(total, size);
  EXPECT_GT(pieces, 1);
  auto after_end = run(streamed->body.next());
  ASSERT_TRUE(after_end);
  EXPECT_FALSE(*after_end);
}

TEST(HttpClient, AbandonsAStreamThatIsDropped) {
  TestServer server;
  Client shared = client();
  {
    auto streamed = run(shared.open(get(server.url("/big/" + std::to_string(64 * 1024 * 1024)))));
    ASSERT_TRUE(streamed);
    ASSERT_TRUE(run(streamed->body.next()));
  }
  auto next = run(shared.send(get(server.url("/hello"))));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "hello");
}

TEST(HttpClient, EndsATransferOverItsLimits) {
  TestServer server;
  Limits small;
  small.max_body = 1000;
  auto large = run(client(small).send(get(server.url("/big/5000"))));
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message(), "response body exceeds 1000 bytes");
  EXPECT_TRUE(run(client(small).send(get(server.url("/big/1000")))));

  Limits quick;
  quick.total_timeout = std::chrono::milliseconds(200);
  auto started = std::chrono::steady_clock::now();
  auto slow = run(client(quick).send(get(server.url("/slow"))));
  EXPECT_FALSE(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
}

Limits silence_of(std::chrono::milliseconds limit) {
  Limits limits;
  limits.silence_timeout = limit;
  return limits;
}

// Reads the body to its end in its pieces, waiting `pause` after each as a slow client would.
Task<Result<std::vector<std::string>>> read_slowly(BodyStream body, std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<std::string> pieces;
  while (true) {
    auto piece = co_await body.next();
    if (!piece) co_return std::move(piece).failure();
    if (!*piece) co_return pieces;
    pieces.push_back(std::move(**piece));
    timer.expires_after(pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

TEST(HttpClient, EndsATransferWhosePeerFallsSilent) {
  TestServer server;
  const auto limit = std::chrono::milliseconds(200);
  const Client quiet = client(silence_of(limit));
  const auto started = std::chrono::steady_clock::now();
  auto unanswered = run(quiet.open(get(server.url("/slow"))));
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().message(), "Peer silent for 200 milliseconds with 0 bytes received");

  // Read slowly, so the silence is watched again after each wait for the reader.
  auto streamed = run(quiet.open(get(server.url("/stop/1048576"))));
  ASSERT_TRUE(streamed) << streamed.error().message();
  auto cut = run(read_slowly(streamed->body, 2 * limit));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "Peer silent for 200 milliseconds with 1048576 bytes received");
  // Both ended on our limit, before the server let go after 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(HttpClient, KeepsATransferThatMovesPastItsSilenceLimit) {
  TestServer server;
  const auto limit = std::chrono::milliseconds(200);
  const Client quiet = client(silence_of(limit));
  auto trickled = run(quiet.send(get(server.url("/trickle/6"))));
  ASSERT_TRUE(trickled) << trickled.error().message();
  EXPECT_EQ(trickled->body, std::string(6 * 1024, 't'));

  // The transfer waits for the reader after every piece, each time longer than the limit;
  // none of it is the peer's silence.
  constexpr std::size_t size = 1024 * 1024;
  auto streamed = run(quiet.open(get(server.url("/big/" + std::to_string(size)))));
  ASSERT_TRUE(streamed) << streamed.error().message();
  auto pieces = run(read_slowly(streamed->body, 2 * limit));
  ASSERT_TRUE(pieces) << pieces.error().message();
  EXPECT_GT(pieces->size(), 2U);
  std::string body;
  for (const auto& piece : *pieces) body += piece;
  EXPECT_EQ(body, std::string(size, 'x'));
}

Request put(std::string url, std::size_t size) {
  Request request;
  request.method = "PUT";
  request.url = std::move(url);
  request.body = std::string(size, 'b');
  return request;
}

TEST(HttpClient, CountsTheBodyWeSendAsMovingAndEndsWhenThePeerStopsTakingIt) {
  TestServer server;
  const auto limit = std::chrono::milliseconds(500);
  const Client quiet = client(silence_of(limit));
  // Our kernel takes the whole body at once; the server takes it at a pace that makes the
  // upload last three times the limit, which only its host's acknowledgements show.
  constexpr std::size_t size = 16 * TestServer::SIP_STEP;
  auto sipped = run(quiet.send(put(server.url("/sip"), size)), std::chrono::seconds(30));
  ASSERT_TRUE(sipped) << sipped.error().message();
  EXPECT_EQ(sipped->status, 200);
  EXPECT_EQ(sipped->body, std::to_string(size));

  const auto started = std::chrono::steady_clock::now();
  auto choked = run(quiet.send(put(server.url("/choke"), size)), std::chrono::seconds(30));
  ASSERT_FALSE(choked);
  EXPECT_EQ(choked.error().message(), "Peer silent for 500 milliseconds with 0 bytes received");
  // Before the server let go after 5 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
}

TEST(HttpClient, EndsATransferThatDripsPastItsTotalLimit) {
  TestServer server;
  Limits limits = silence_of(std::chrono::seconds(3));
  limits.total_timeout = std::chrono::seconds(1);
  const Client bounded = client(limits);
  // 40 bytes, 200 ms apart: never silent, and done only after 8 s.
  const std::string drip = server.url("/drip/40");

  auto started = std::chrono::steady_clock::now();
  auto whole = run(bounded.send(get(drip)), std::chrono::seconds(30));
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(whole);
  EXPECT_TRUE(whole.error().message().starts_with("Operation timed out after")) << whole.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));

  started = std::chrono::steady_clock::now();
  auto streamed = run(bounded.open(get(drip)), std::chrono::seconds(30));
  ASSERT_TRUE(streamed) << streamed.error().message();
  auto rest = run(streamed->body.read_all(), std::chrono::seconds(30));
  took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(rest);
  EXPECT_TRUE(rest.error().message().starts_with("Operation timed out after")) << rest.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  EXPECT_LT(took, std::chrono::seconds(5));
}

// The receive buffer a new TCP socket starts with.
std::size_t default_receive_buffer() {
  std::ifstream settings("/proc/sys/net/ipv4/tcp_rmem");
  std::size_t least = 0;
  std::size_t start = 128 * 1024;
  settings >> least >> start;
  return start;
}

Task<void> pause_for(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

TEST(HttpClient, HoldsAStreamAtItsHeadUntilItsFirstReadAndCountsNoneOfTheWait) {
  TestServer server;
  Limits limits = silence_of(std::chrono::milliseconds(500));
  limits.total_timeout = std::chrono::seconds(1);
  const Client bounded = client(limits);
  // Twice the high-water mark; read whole within the total limit even on a loaded machine.
  constexpr std::size_t size = 512 * 1024;
  auto opened = run(bounded.open(get(server.url("/narrow/" + std::to_string(size)))));
  ASSERT_TRUE(opened) << opened.error().message();
  // The reader asks only after three times the total limit, the client's loop running all along.
  run(pause_for(std::chrono::seconds(3)));
  // What the server could hand over went no further than the kernel's buffers and curl's own:
  // far less than a transfer that runs up to its high-water mark of 256 KiB takes in.
  EXPECT_LT(server.big_bytes_sent(), default_receive_buffer() + 128 * 1024);
  auto body = run(opened->body.read_all());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(body->size(), size);
}

// A body read whole that took one allocation: what its head announced, not a doubling
// buffer's growth. Short ones live in the string itself.
bool sized_once(const std::string& body) {
  return body.size() <= std::string().capacity() || body.capacity() == body.size();
}

TEST(HttpClient, GivesTheAnnouncedLengthAndSizesTheBodyToIt) {
  TestServer server;
  struct Case {
    std::string path;
    std::optional<std::uint64_t> length;
    std::size_t size;
  };
  const Case cases[] = {
      {"/big/300000", 300000, 300000},
      {"/big/0", 0, 0},
      {"/chunked/300000", std::nullopt, 300000},
      // The redirect's own length is not the body's.
      {"/redirect-to/big/300000", 300000, 300000},
      {"/redirect-to/chunked/300000", std::nullopt, 300000},
      {"/hinted/big/300000", 300000, 300000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string expected(c.size, 'x');
    auto opened = run(open_download(server.url(c.path)));
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->status, 200);
    EXPECT_EQ(opened->body.length(), c.length);
    auto streamed = run(opened->body.read_all());
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(*streamed, expected);
    EXPECT_TRUE(!c.length || sized_once(*streamed)) << streamed->capacity();

    auto whole = run(client(download_limits()).send(get(server.url(c.path))));
    ASSERT_TRUE(whole) << whole.error().message();
    EXPECT_EQ(whole->body, expected);
    EXPECT_TRUE(!c.length || sized_once(whole->body)) << whole->body.capacity();
  }
}

TEST(HttpClient, GivesAStreamedReplyAtTheEndOfItsHeadWhateverItsBodyDoesNext) {
  TestServer server;
  // No byte of the body comes; the download's silence limit of 30 s would end the wait for one.
  auto opened = run(open_download(server.url("/announce/20971520")), std::chrono::seconds(10));
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->body.length(), 20971520U);
}

// The outcome of a body read as a stream, whether it fails at the head or later.
Task<Result<std::string>> open_and_read_all(Client reader, Request request) {
  auto opened = co_await reader.open(std::move(request));
  if (!opened) co_return std::move(opened).failure();
  co_return co_await opened->body.read_all();
}

TEST(HttpClient, SurvivesAHeadThatAnnouncesMoreThanMemory) {
  TestServer server;
  struct Case {
    std::size_t max_body;
    std::string error_start;
  };
  // The head announces 9e18 bytes; 5000 come before the server closes.
  const Case cases[] = {
      {1000, "response body exceeds 1000 bytes"},
      {100000, "transfer closed with"},
      {0, "transfer closed with"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_body);
    Limits limits;
    limits.max_body = c.max_body;
    const Client reader = client(limits);
    auto whole = run(reader.send(get(server.url("/lie/5000"))));
    ASSERT_FALSE(whole);
    EXPECT_TRUE(whole.error().message().starts_with(c.error_start)) << whole.error().message();
    auto streamed = run(open_and_read_all(reader, get(server.url("/lie/5000"))));
    ASSERT_FALSE(streamed);
    EXPECT_TRUE(streamed.error().message().starts_with(c.error_start)) << streamed.error().message();
  }
}

TEST(HttpClient, FollowsRedirectsOnlyWhenAllowedTo) {
  TestServer server;
  auto plain = run(client().send(get(server.url("/redirect"))));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 302);
  auto downloaded = run(client(download_limits()).send(get(server.url("/redirect"))));
  ASSERT_TRUE(downloaded) << downloaded.error().message();
  EXPECT_EQ(downloaded->status, 200);
  EXPECT_EQ(downloaded->body, "hello");
}

TEST(HttpClient, FailsOnTransportErrorsAndOtherSchemes) {
  for (const char* url :
       {"http://127.0.0.1:1/", "file:///etc/hostname", "gopher://127.0.0.1/", "not a url"}) {
    auto response = run(open_download(url));
    ASSERT_FALSE(response) << url;
    EXPECT_FALSE(response.error().message().empty()) << url;
  }
}

TEST(HttpClient, ServesConcurrentRequestsFromManyThreads) {
  TestServer server;
  Client shared = client();
  auto& loop = test_loop();
  std::atomic<bool> finished{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!finished) loop.run_one_for(std::chrono::milliseconds(10));
    });
  }
  std::atomic<int> ok{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 64; ++i) {
    done.push_back(asio::co_spawn(
        loop,
        [&, i]() -> Task<void> {
          auto response = co_await shared.send(get(server.url(i % 2 == 0 ? "/hello" : "/big/300000")));
          if (response && response->status == 200) ++ok;
        },
        asio::use_future));
  }
  for (auto& f : done) EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  finished = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 64);
}

TEST(SystemCertificates, AreFound) {
  EXPECT_TRUE(check_system_certificates());
}

}  // namespace
}  // namespace corvane::net
