#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "redis/resp.hpp"
#include "redis/resume.hpp"
#include "redis/uri.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

namespace corvane::redis {

// What one link needs to reach a server and set it up.
struct LinkSettings {
  std::string host;
  std::uint16_t port = 6379;
  bool tls = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::int64_t database = 0;
  Protocol protocol = Protocol::Resp2;
  // Bounds resolving, connecting and the set-up; none waits as long as the system does.
  std::optional<std::chrono::milliseconds> connect_timeout;

  static LinkSettings from(const RedisUri& uri);
  std::string address() const;
};

class Link;

struct OpenOutcome {
  std::shared_ptr<Link> link;  // set when the link is open and set up
  std::optional<Error> error;
  // The server answered the set-up (AUTH, HELLO, SELECT) with an error: trying again with the
  // same settings cannot help.
  bool rejected = false;
};

// One connection to one server carrying any number of commands at once: requests are
// written in the order they arrive and replies are matched to them in that order.
class Link : public std::enable_shared_from_this<Link> {
 public:
  using Stream = std::variant<asio::ip::tcp::socket, asio::ssl::stream<asio::ip::tcp::socket>>;

  Link(asio::any_io_executor executor, std::string address);
  ~Link();

  static Task<OpenOutcome> open(LinkSettings settings);

  // Sends already encoded commands that produce `replies` replies and completes with the last
  // one. A server's error reply is a reply; a failure means the link broke (or was broken).
  Task<Result<Reply>> send(std::string bytes, std::size_t replies = 1);

  // Fails whatever is in flight and closes the socket; the link stays broken.
  void close();

  bool broken() const noexcept { return broken_.load(std::memory_order_acquire); }
  const std::string& address() const noexcept { return address_; }

 private:
  struct Pending {
    Parked<Result<Reply>> parked;
    std::size_t skip;  // replies before the one the sender waits for
  };

  Task<Status> connect(const LinkSettings& settings);
  Task<Status> set_up(const LinkSettings& settings, bool& rejected);
  Task<Result<Reply>> read_reply();
  Task<void> read_loop();
  Task<std::size_t> read_some(boost::system::error_code& ec);
  Result<std::optional<Reply>> next_buffered_reply();

  void enqueue(Parked<Result<Reply>> parked, std::string bytes, std::size_t replies);
  void start_write();
  void deliver(Reply reply);
  void break_link(Error error);
  Error lost(const boost::system::error_code& ec) const;

  asio::strand<asio::any_io_executor> strand_;
  std::string address_;
  Stream stream_;
  Parser parser_;
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::string out_;
  std::string writing_;
  bool write_active_ = false;
  std::deque<Pending> pending_;
  std::optional<Error> error_;
  std::atomic<bool> broken_{false};
};

}  // namespace corvane::redis
