#pragma once

// Threads: a link lives on its own strand, where its reader coroutine, its asynchronous
// writes and the break of the link run. A sender queues and writes its command in its own
// thread under the link's mutex, which guards the queue and the unwritten bytes; the read
// buffer and the parser belong to the reader alone. `send` and `close` may be called from
// any thread. A sender is resumed on its own executor, directly from the reader when it
// already runs there.

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "redis/multiplexer.hpp"
#include "redis/resp.hpp"
#include "redis/uri.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/resume.hpp"

namespace corvane::redis {

// TCP keepalive of a link: a peer that vanishes without a reset fails the link after about
// `idle` + `interval` * `probes`, also while a command waits for its reply. A slow reply
// is no failure: the peer's system still answers the probes.
struct Keepalive {
  std::chrono::seconds idle{30};
  std::chrono::seconds interval{10};
  int probes = 3;
};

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
  // A server that sends not one byte for this long while replies are owed breaks the link,
  // failing every waiting command; none waits as long as the link lives.
  std::optional<std::chrono::milliseconds> silence_limit;
  Keepalive keepalive;

  static LinkSettings from(const RedisUri& uri);
  std::string address() const;
};

// One connection to one server carrying any number of commands at once: requests are
// written in the order they arrive and replies are matched to them in that order.
class Link : public std::enable_shared_from_this<Link> {
 public:
  using Stream = std::variant<asio::ip::tcp::socket, asio::ssl::stream<asio::ip::tcp::socket>>;
  using Waiter = runtime::Parked<Result<Reply>>;

  Link(asio::any_io_executor executor, std::string address);
  ~Link();

  // An open and set-up link. A server that answers the set-up (AUTH, HELLO, SELECT) with
  // an error fails it with Errc::setup_rejected: trying again with the same settings
  // cannot help. No descriptor for the socket fails it with Errc::out_of_descriptors.
  static Task<Result<std::shared_ptr<Link>>> open(LinkSettings settings);

  // Sends already encoded commands that produce `replies` replies and completes with the last
  // one. A server's error reply is a reply; a failure means the link broke (or was broken).
  // `begun`, if given, is called on the link's strand when the first bytes of the replies are
  // in, before the sender is resumed; a link that breaks first never calls it.
  Task<Result<Reply>> send(std::string bytes, std::size_t replies = 1, std::function<void()> begun = {});

  // Fails whatever is in flight and closes the socket; the link stays broken.
  void close();

  bool broken() const noexcept { return broken_.load(std::memory_order_acquire); }
  const std::string& address() const noexcept { return address_; }

 private:
  Task<Status> connect(const LinkSettings& settings);
  Task<Status> set_up(const LinkSettings& settings);
  Task<Result<Reply>> read_reply();
  Task<void> read_loop(bool watched);
  Task<void> watch_silence(std::chrono::milliseconds limit);
  Task<std::size_t> read_some(boost::system::error_code& ec);
  Result<std::optional<Reply>> next_buffered_reply();

  void enqueue(Waiter waiter, std::string bytes, std::size_t replies, std::function<void()> begun);
  void reply_bytes_in(bool watched);
  void flush(std::unique_lock<std::mutex>& lock);
  void write_unsent();
  void break_link(Error error);
  Error lost(const boost::system::error_code& ec) const;

  asio::strand<asio::any_io_executor> strand_;
  std::string address_;
  Stream stream_;
  Parser parser_;
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  std::mutex mutex_;
  Multiplexer<Waiter> requests_;
  asio::steady_timer silence_timer_;  // on the strand
  std::string unsent_;                // taken from the queue, not yet written
  bool writing_ = false;              // an asynchronous write of `unsent_` is on its way
  std::optional<Error> error_;
  std::atomic<bool> broken_{false};
};

}  // namespace corvane::redis
