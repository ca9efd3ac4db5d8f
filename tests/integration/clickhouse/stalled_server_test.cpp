/*
 * Checks that start-up keeps to its retry schedule when a server accepts a connection but does not
 * answer. A small TCP proxy on its own thread holds the first connection open in silence and
 * relays later ones to the test ClickHouse. init is pointed at the proxy's port, so its first try
 * hangs and a later one reaches the real server. The log and the elapsed time tell the two apart.
 */
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <thread>

#include "clickhouse/init.hpp"
#include "clickhouse_testing.hpp"

namespace corvane::clickhouse {
namespace {

using corvane::testing::run;
using corvane::testing::StdoutCapture;
using testing::count_of;

const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new corvane::testing::DebugLog);

// Hands a failed operation back as an error code in the awaited tuple instead of throwing, so the
// loops below can end quietly.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// A front before the test ClickHouse whose first connection is accepted and never answered,
// as a server that hangs; later connections pass through.
class StallingFront {
 public:
  explicit StallingFront(std::uint16_t upstream)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), upstream_(upstream) {
    // Queued before the thread starts, because run() returns at once when the context has no work.
    asio::co_spawn(io_, accept_loop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StallingFront() {
    // Without the stop, the pending accept would keep run() going and the join would not return.
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  Task<void> accept_loop() {
    for (int accepted = 0;; ++accepted) {
      auto client = std::make_shared<asio::ip::tcp::socket>(io_);
      auto [ec] = co_await acceptor_.async_accept(*client, tuple_awaitable);
      if (ec) co_return;
      if (accepted == 0) {
        // Holding the socket keeps the connection open. If it were released here, the peer would
        // see a close and fail at once instead of hanging.
        stalled_ = client;
        continue;
      }
      asio::co_spawn(io_, pass_through(client), asio::detached);
    }
  }
  Task<void> pass_through(std::shared_ptr<asio::ip::tcp::socket> client) {
    auto server = std::make_shared<asio::ip::tcp::socket>(io_);
    auto [ec] =
        co_await server->async_connect({asio::ip::make_address("127.0.0.1"), upstream_}, tuple_awaitable);
    if (ec) co_return;
    // Each direction has its own pump, since either side may send at any time. Both share
    // ownership of the two sockets, so these live until the slower pump ends.
    asio::co_spawn(io_, pump(server, client), asio::detached);
    co_await pump(client, server);
  }
  static Task<void> pump(std::shared_ptr<asio::ip::tcp::socket> from,
                         std::shared_ptr<asio::ip::tcp::socket> to) {
    char buffer[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await from->async_read_some(asio::buffer(buffer), tuple_awaitable);
      if (ec) break;
      // A read may return fewer bytes than the buffer holds; just those n bytes are written, and
      // all of them before the next read.
      auto [write_error, written] = co_await asio::async_write(*to, asio::buffer(buffer, n), tuple_awaitable);
      if (write_error) break;
    }
    boost::system::error_code ignored;
    // Closes only the sending side, which passes the end of the stream on while the other
    // direction can still deliver its remaining bytes.
    to->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t upstream_;
  std::shared_ptr<asio::ip::tcp::socket> stalled_;
  std::thread thread_;
};

TEST(ClickHouseReadiness, KeepsItsScheduleWhenTheServerAcceptsAndHangs) {
  const std::string url = testing::server_url();
  const auto port = static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  StallingFront front(port);
  const std::string uri = "http://" + corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_USER") + ":" +
                          corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_PASSWORD") +
                          "@127.0.0.1:" + std::to_string(front.port()) + "/" +
                          corvane::testing::unique_name("stalled", '_');
  StdoutCapture capture;
  auto began = std::chrono::steady_clock::now();
  Status status = run(init(uri), std::chrono::seconds(30));
  auto waited = std::chrono::steady_clock::now() - began;
  std::string log = capture.text();

  ASSERT_TRUE(status) << status.error().message();
  // The hung try ends after 3 s, the next one 3 s later goes through.
  EXPECT_EQ(count_of(log, "DEBUG corvane::clickhouse: Waiting for ClickHouse to be ready: "), 1u) << log;
  EXPECT_GE(waited, std::chrono::seconds(6));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_TRUE(log.ends_with("ClickHouse initialized successfully\n")) << log;
}

}  // namespace
}  // namespace corvane::clickhouse
