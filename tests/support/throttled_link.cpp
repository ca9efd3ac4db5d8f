/*
 * A TCP relay on loopback that slows traffic to a set byte rate in each direction. accept_loop
 * starts a serve for each client, which connects to the upstream port and runs two pumps, one per
 * direction. Connections share the two Direction clocks, so the rate limits the link as a whole.
 * The coroutines run on the single io_ thread and so share state without locks.
 */
#include "throttled_link.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>

namespace corvane::testing {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr int small_buffer = 16 * 1024;

// Large kernel buffers would take in bytes well ahead of the pace and hide the slow link from the
// sender.
void keep_buffers_small(asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(small_buffer), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(small_buffer), ignored);
}

}  // namespace

// Both pumps share ownership, so the sockets they hold by reference live until the later one ends.
struct ThrottledLink::Connection {
  explicit Connection(asio::ip::tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
  }
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
};

ThrottledLink::ThrottledLink(std::uint16_t upstream, std::size_t rate)
    : upstream_(upstream),
      rate_(rate),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      port_(acceptor_.local_endpoint().port()) {
  // Accepted sockets take their receive buffer from the listener.
  acceptor_.set_option(asio::socket_base::receive_buffer_size(small_buffer));
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

ThrottledLink::~ThrottledLink() {
  std::promise<void> closed;
  // The sockets are in use on the io_ thread, so they are closed there; the loop is stopped only
  // after that has run.
  asio::post(io_, [this, &closed] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->close();
    }
    closed.set_value();
  });
  closed.get_future().wait();
  io_.stop();
  thread_.join();
}

Task<void> ThrottledLink::accept_loop() {
  for (;;) {
    auto [ec, client] = co_await acceptor_.async_accept(tuple_awaitable);
    if (ec) co_return;
    asio::co_spawn(io_, serve(std::move(client)), asio::detached);
  }
}

Task<void> ThrottledLink::serve(asio::ip::tcp::socket client) {
  auto connection = std::make_shared<Connection>(std::move(client));
  // The list holds weak pointers for the destructor alone; entries of finished connections are
  // cleared when a new one arrives.
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection);
  keep_buffers_small(connection->client);
  // Opened before connecting so that the buffer sizes are already set at the handshake, which
  // settles the window scaling.
  connection->server.open(asio::ip::tcp::v4());
  keep_buffers_small(connection->server);
  auto [ec] = co_await connection->server.async_connect({asio::ip::make_address("127.0.0.1"), upstream_},
                                                        tuple_awaitable);
  if (ec) co_return connection->close();
  asio::co_spawn(io_, pump(connection, connection->client, connection->server, outward_), asio::detached);
  co_await pump(connection, connection->server, connection->client, inward_);
}

// Carries what arrives in pieces of a twentieth of a second's worth, each when the link has
// room for it; an end or a failure of either side closes both.
Task<void> ThrottledLink::pump(std::shared_ptr<Connection> connection, asio::ip::tcp::socket& from,
                               asio::ip::tcp::socket& to, Direction& direction) {
  // At 100,000 bytes a second a piece holds up to 5,000 bytes and takes 50 ms; a rate below 20
  // still gets one byte.
  std::vector<char> buffer(std::clamp<std::size_t>(rate_ / 20, 1, 16 * 1024));
  asio::steady_timer wait(io_);
  for (;;) {
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
    if (read_error) break;
    const auto now = std::chrono::steady_clock::now();
    const auto takes = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(static_cast<double>(n) / static_cast<double>(rate_)));
    // Pieces queue behind free_at, even across connections; the max keeps idle time from adding up
    // to a later burst.
    direction.free_at = std::max(direction.free_at, now) + takes;
    wait.expires_at(direction.free_at);
    co_await wait.async_wait(tuple_awaitable);
    auto [write_error, written] =
        co_await asio::async_write(to, asio::buffer(buffer.data(), n), tuple_awaitable);
    if (write_error) break;
  }
  // Closing both sockets also ends the opposite pump's pending operation.
  connection->close();
}

}  // namespace corvane::testing
