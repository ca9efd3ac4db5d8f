#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"

// A TCP link on a free loopback port to a server on loopback that carries at most `rate` bytes
// a second each way, shared by all its connections, as a distant server behind a poor link
// does: always moving, never fast. Its own buffers are small, so that, as at the far end of a
// real link, bytes are acknowledged about as fast as they pass. It runs on a thread of its own.
namespace corvane::testing {

class ThrottledLink {
 public:
  ThrottledLink(std::uint16_t upstream, std::size_t rate);
  ~ThrottledLink();
  ThrottledLink(const ThrottledLink&) = delete;
  ThrottledLink& operator=(const ThrottledLink&) = delete;

  std::uint16_t port() const { return port_; }

 private:
  struct Connection;
  // One way of the link: when it is free again, touched on the link's thread only.
  struct Direction {
    std::chrono::steady_clock::time_point free_at = std::chrono::steady_clock::now();
  };

  Task<void> accept_loop();
  Task<void> serve(asio::ip::tcp::socket client);
  Task<void> pump(std::shared_ptr<Connection> connection, asio::ip::tcp::socket& from,
                  asio::ip::tcp::socket& to, Direction& direction);

  std::uint16_t upstream_;
  std::size_t rate_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  Direction outward_;  // from the clients to the server
  Direction inward_;
  std::vector<std::weak_ptr<Connection>> connections_;  // touched on the link's thread only
  std::thread thread_;
};

}  // namespace corvane::testing
