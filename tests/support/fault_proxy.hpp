#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "runtime/asio.hpp"

// A TCP proxy on a free loopback port in front of a real Redis server, for the faults that
// networks and servers show in production. It reads the RESP commands that pass through it,
// so that a fault can hit the n-th command of a name. It runs on a thread of its own.
namespace corvane::testing {

class FaultProxy {
 public:
  enum class Fault {
    Stall,  // the command and all after it on its connection wait until `release`
    Fail,   // the server gets an unknown command in its place: an error reply, in order
    Drop,   // its connection is closed both ways before the command goes on
  };

  FaultProxy(std::string host, std::uint16_t port);
  ~FaultProxy();
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  std::uint16_t port() const { return port_; }
  std::string uri(std::string_view query = "") const;

  // Hits the `nth` command named `name` (upper case) that arrives from now on, over every
  // connection.
  void inject(Fault fault, std::string name, int nth = 1);
  // Sends on whatever a stall holds.
  void release();
  // Whether a stall holds a command within `limit`.
  bool wait_stalled(std::chrono::milliseconds limit);
  // Forgets every open connection without a FIN or a reset, as a host that is gone does;
  // the peer learns of it only when it sends. False when the system does not allow it.
  bool vanish();
  // While set, new connections are accepted and closed at once.
  void refuse(bool on);
  // From now on the server's bytes go on to the client at most `bytes` at a time, `every`
  // apart, as a large reply comes over a slow network: always moving, never fast.
  void pace_replies(std::size_t bytes, std::chrono::milliseconds every);
  std::vector<std::chrono::steady_clock::time_point> accepted() const;

 private:
  struct Connection;
  struct Rule {
    Fault fault;
    std::string name;
    int left;
  };

  Task<void> accept_loop();
  Task<void> serve(std::shared_ptr<Connection> connection);
  Task<void> client_to_server(std::shared_ptr<Connection> connection);
  Task<void> server_to_client(std::shared_ptr<Connection> connection);
  Task<void> write_to_server(std::shared_ptr<Connection> connection);
  std::optional<Fault> fault_for(std::string_view name);
  template <typename F>
  auto on_loop(F f);

  std::string host_;
  std::uint16_t upstream_;
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::vector<std::weak_ptr<Connection>> connections_;  // touched on the proxy's thread only

  mutable std::mutex mutex_;
  std::condition_variable stalled_;
  std::vector<Rule> rules_;
  bool holding_ = false;
  bool refusing_ = false;
  std::size_t pace_bytes_ = 16 * 1024;
  std::chrono::milliseconds pace_every_{0};
  std::vector<std::chrono::steady_clock::time_point> accepted_;
  std::thread thread_;
};

}  // namespace corvane::testing
