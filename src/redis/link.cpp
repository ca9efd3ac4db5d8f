/*
 * Opens a connection to a Redis server over plain TCP or TLS, runs the set-up commands on it, then
 * carries many senders' commands at once. Opening reads the set-up replies itself, before the read
 * loop starts, so two coroutines never read the stream together. From then on a sender queues and
 * flushes its command under the mutex, while the read loop on the strand parses replies and
 * resumes the senders parked for them. Read, write and protocol errors, silence and a close all
 * end in the same break, which happens once and fails whoever still waits.
 */
#include "redis/link.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cerrno>
#include <cstring>

#include "runtime/workers.hpp"

namespace corvane::redis {
namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t min_read_space = 16 * 1024;
// What a read buffer holds between replies; one grown for a large reply comes back to it.
constexpr std::size_t usual_read_buffer = 4 * min_read_space;

asio::ssl::context& tls_context() {
  static asio::ssl::context context = [] {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    return c;
  }();
  return context;
}

asio::ip::tcp::socket& tcp_layer(Link::Stream& stream) {
  if (auto* plain = std::get_if<0>(&stream)) return *plain;
  return std::get<1>(stream).next_layer();
}

// Options the system cannot refuse on a connected TCP socket; a failure leaves the defaults.
void set_keepalive(asio::ip::tcp::socket& socket, const Keepalive& keepalive) {
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::keep_alive(true), ignored);
  const int fd = socket.native_handle();
  // Each value is passed with its own size, so its type must be the one the option expects. With
  // the default keepalive the limit below is 30 s + 10 s * 3 = 60000 ms.
  auto set = [fd](int option, auto value) { ::setsockopt(fd, IPPROTO_TCP, option, &value, sizeof value); };
  set(TCP_KEEPIDLE, static_cast<int>(keepalive.idle.count()));
  set(TCP_KEEPINTVL, static_cast<int>(keepalive.interval.count()));
  set(TCP_KEEPCNT, keepalive.probes);
  // Keepalive probes wait while written bytes are unacknowledged; this bounds that wait the same.
  auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(keepalive.idle +
                                                                     keepalive.interval * keepalive.probes);
  set(TCP_USER_TIMEOUT, static_cast<unsigned>(limit.count()));
}

// SELECT comes last because a server that asks for a password refuses it before authentication.
// RESP2 without a password on database 0 needs no command at all, and a user name without a
// password is ignored.
std::vector<Command> set_up_commands(const LinkSettings& settings) {
  std::vector<Command> commands;
  if (settings.protocol == Protocol::Resp3) {
    Command hello("HELLO");
    hello.arg("3");
    // AUTH inside HELLO takes both a name and a password, so a lone password goes with the name
    // default; the separate AUTH command accepts a password by itself.
    if (settings.password)
      hello.arg("AUTH").arg(settings.username.value_or("default")).arg(*settings.password);
    commands.push_back(std::move(hello));
  } else if (settings.password) {
    Command auth("AUTH");
    if (settings.username) auth.arg(*settings.username);
    auth.arg(*settings.password);
    commands.push_back(std::move(auth));
  }
  if (settings.database != 0) {
    commands.push_back(Command("SELECT").arg(static_cast<std::uint64_t>(settings.database)));
  }
  return commands;
}

}  // namespace

LinkSettings LinkSettings::from(const RedisUri& uri) {
  return LinkSettings{.host = uri.host,
                      .port = uri.port,
                      .tls = uri.tls,
                      .username = uri.username,
                      .password = uri.password,
                      .database = uri.database,
                      .protocol = uri.protocol,
                      .connect_timeout = std::nullopt,
                      .silence_limit = std::nullopt,
                      .keepalive = {}};
}

// An IPv6 literal contains colons itself, so it is bracketed to keep the port apart: ::1 with port
// 6379 gives [::1]:6379.
std::string LinkSettings::address() const {
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                             : fmt::format("[{}]:{}", host, port);
}

Link::Link(asio::any_io_executor executor, std::string address)
    : strand_(asio::make_strand(std::move(executor))),
      address_(std::move(address)),
      stream_(std::in_place_index<0>, strand_),
      in_(usual_read_buffer),
      silence_timer_(strand_) {}

Link::~Link() = default;

Task<Result<std::shared_ptr<Link>>> Link::open(LinkSettings settings) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto link = std::make_shared<Link>(runtime::loop_executor(executor), settings.address());
  auto open_and_set_up = [&]() -> Task<Status> {
    auto connected = co_await link->connect(settings);
    if (!connected) co_return connected;
    co_return co_await link->set_up(settings);
  };

  Status status;
  if (settings.connect_timeout) {
    asio::steady_timer timer(executor, *settings.connect_timeout);
    // A failed status is an ordinary return, so a refused connection wins the race at once instead
    // of running into the timer. The loser is cancelled and has finished before this resumes, so
    // nothing uses the link behind the code below.
    auto first = co_await (open_and_set_up() || timer.async_wait(tuple_awaitable));
    if (first.index() == 0) {
      status = std::get<0>(std::move(first));
    } else {
      status = fail(fmt::format("Connection to Redis at {} timed out", link->address_));
    }
  } else {
    status = co_await open_and_set_up();
  }
  if (!status) {
    boost::system::error_code ignored;
    tcp_layer(link->stream_).close(ignored);
    co_return std::move(status).failure();
  }
  // The reader holds the link until it breaks.
  runtime::spawn(link->strand_, [](std::shared_ptr<Link> self, bool watched) -> Task<void> {
    // The link comes in as a parameter because parameters live in the coroutine's frame, while a
    // capture would vanish with the temporary lambda.
    co_await self->read_loop(watched);
  }(link, settings.silence_limit.has_value()));
  if (settings.silence_limit) {
    runtime::spawn(link->strand_,
                   [](std::shared_ptr<Link> self, std::chrono::milliseconds limit) -> Task<void> {
                     co_await self->watch_silence(limit);
                   }(link, *settings.silence_limit));
  }
  co_return link;
}

Task<Status> Link::connect(const LinkSettings& settings) {
  asio::ip::tcp::resolver resolver(strand_);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(settings.host, std::to_string(settings.port), tuple_awaitable);
  if (resolve_error) {
    co_return fail(
        fmt::format("Failed to resolve Redis host {}: {}", settings.host, resolve_error.message()));
  }
  // The stream is chosen before connecting: emplace destroys the plain socket, and the reference
  // taken next must belong to the one that is connected.
  if (settings.tls) stream_.emplace<1>(strand_, tls_context());
  auto& socket = tcp_layer(stream_);
  auto [connect_error, endpoint] = co_await asio::async_connect(socket, endpoints, tuple_awaitable);
  if (connect_error) {
    const bool no_descriptor = connect_error == asio::error::no_descriptors ||
                               connect_error == boost::system::errc::too_many_files_open_in_system;
    co_return fail(
        Error(no_descriptor ? Errc::out_of_descriptors : Errc::other,
              fmt::format("Failed to connect to Redis at {}: {}", address_, connect_error.message())));
  }
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  set_keepalive(socket, settings.keepalive);
  if (!settings.tls) co_return Status();

  auto& tls = std::get<1>(stream_);
  if (SSL_ctrl(tls.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(settings.host.c_str())) != 1) {
    co_return fail(fmt::format("TLS set-up for Redis at {} failed: invalid server name", address_));
  }
  tls.set_verify_mode(asio::ssl::verify_peer);
  // verify_peer alone checks the certificate chain; this also requires the certificate to be
  // issued for the host, so a valid one for another name is refused.
  tls.set_verify_callback(asio::ssl::host_name_verification(settings.host));
  auto [handshake_error] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
  if (handshake_error) {
    co_return fail(
        fmt::format("TLS handshake with Redis at {} failed: {}", address_, handshake_error.message()));
  }
  co_return Status();
}

Task<Status> Link::set_up(const LinkSettings& settings) {
  auto commands = set_up_commands(settings);
  if (commands.empty()) co_return Status();
  std::string bytes;
  for (const auto& command : commands) encode(command, bytes);
  auto [write_error, written] = co_await std::visit(
      [&](auto& stream) { return asio::async_write(stream, asio::buffer(bytes), tuple_awaitable); }, stream_);
  if (write_error) co_return fail(lost(write_error));
  // One reply is consumed per command: one left over would reach the read loop as a reply without
  // a request and break the link. After an error the rest stay unread, as open then closes the
  // socket.
  for (std::size_t i = 0; i < commands.size(); ++i) {
    auto reply = co_await read_reply();
    if (!reply) co_return std::move(reply).failure();
    if (reply->is_error()) co_return fail(Error(Errc::setup_rejected, std::move(reply->text)));
  }
  co_return Status();
}

Task<std::size_t> Link::read_some(boost::system::error_code& ec) {
  // With nothing unread the offsets go back to the front without copying. A fresh vector is
  // swapped in because shrinking with resize would keep the large allocation.
  if (in_begin_ == in_end_) {
    in_begin_ = in_end_ = 0;
    if (in_.size() > usual_read_buffer) std::vector<char>(usual_read_buffer).swap(in_);
  }
  // Unread bytes lie in [in_begin_, in_end_). With 65536 bytes of buffer and unread bytes from
  // 60000 to 64000, only 1536 are free, so the 4000 bytes move to the front and 61536 become free
  // without growing.
  if (in_.size() - in_end_ < min_read_space) {
    if (in_begin_ > 0) {
      std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
      in_end_ -= in_begin_;
      in_begin_ = 0;
    }
    if (in_.size() - in_end_ < min_read_space) in_.resize(in_.size() * 2);
  }
  auto space = asio::buffer(in_.data() + in_end_, in_.size() - in_end_);
  auto [error, n] = co_await std::visit(
      [&](auto& stream) { return stream.async_read_some(space, tuple_awaitable); }, stream_);
  ec = error;
  in_end_ += n;
  co_return n;
}

Result<std::optional<Reply>> Link::next_buffered_reply() {
  auto step = parser_.parse(std::string_view(in_.data() + in_begin_, in_end_ - in_begin_));
  if (!step) return std::move(step).failure();
  // The offset also advances when no reply is complete yet, so the parser may hold the start of
  // one that is no longer in the buffer.
  in_begin_ += step->consumed;
  return std::move(step->reply);
}

Task<Result<Reply>> Link::read_reply() {
  // The buffer is tried before the socket: one read can bring the replies to AUTH and SELECT
  // together, and reading again for the second would wait for bytes that never come.
  for (;;) {
    auto buffered = next_buffered_reply();
    if (!buffered) co_return std::move(buffered).failure();
    if (*buffered) co_return std::move(**buffered);
    boost::system::error_code ec;
    co_await read_some(ec);
    if (ec) co_return fail(lost(ec));
  }
}

// Bytes of the oldest owed reply are in: they tell the silence clock when `watched`, and the
// reply's sender hears that it has begun.
void Link::reply_bytes_in(bool watched) {
  // Called after the lock is released, since the callback may send on this link and the mutex is
  // not recursive.
  std::function<void()> begun;
  {
    std::lock_guard lock(mutex_);
    if (watched) requests_.heard(Multiplexer<Waiter>::Clock::now());
    begun = requests_.take_begun();
  }
  if (begun) begun();
}

// `watched`: the link has a silence limit, so every read tells the silence clock.
Task<void> Link::read_loop(bool watched) {
  for (;;) {
    boost::system::error_code ec;
    if (co_await read_some(ec) > 0) reply_bytes_in(watched);
    for (;;) {
      auto buffered = next_buffered_reply();
      if (!buffered) {
        break_link(std::move(buffered).error());
        co_return;
      }
      if (!*buffered) break;
      auto waiter = [&] {
        std::lock_guard lock(mutex_);
        // A command sent with 3 replies is queued with skip 2: the first two replies give no
        // waiter here and the third gives the one to resume.
        return requests_.on_reply(**buffered);
      }();
      if (!waiter) {
        break_link(std::move(waiter).error());
        co_return;
      }
      // Posted, not run here: whatever the sender does next (a long reply's build, say) would
      // hold this link's strand, and with it every other command on the link, until it suspends.
      if (*waiter) runtime::resume(std::move(**waiter), Result<Reply>(std::move(**buffered)));
    }
    // What is left begins the next owed reply; the silence clock heard it with the read.
    if (in_begin_ != in_end_ || !parser_.between_replies()) reply_bytes_in(false);
    if (ec) {
      break_link(lost(ec));
      co_return;
    }
  }
}

// Wakes when the oldest owed reply could first be overdue, or, while nothing is owed, often
// enough that a command sent meanwhile is not given much more than the limit.
Task<void> Link::watch_silence(std::chrono::milliseconds limit) {
  using Clock = Multiplexer<Waiter>::Clock;
  for (;;) {
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(mutex_);
      // break_link sets the error before it cancels the timer, so the woken watcher leaves here
      // and lets go of the link.
      if (error_) co_return;
      deadline = requests_.silence_deadline(limit);
    }
    const auto now = Clock::now();
    if (deadline && *deadline <= now) {
      break_link(Error(fmt::format("Redis at {} sent nothing for {} ms while replies were owed", address_,
                                   limit.count())));
      co_return;
    }
    // The deadline is worked out afresh after each wake, as bytes may have moved it. With a limit
    // of 8000 ms an idle link wakes every 2000 ms; a command sent 500 ms into such a sleep is
    // noticed 1500 ms later, and the timer is then set for 8000 ms after the send.
    silence_timer_.expires_at(deadline.value_or(now + limit / 4));
    co_await silence_timer_.async_wait(tuple_awaitable);
  }
}

// Writes what is queued, in the sender's thread: a plain socket takes the bytes at once,
// without blocking. Only what it cannot take now, and whatever a TLS link sends, is written
// asynchronously on the strand; what is queued meanwhile follows in one write when that ends.
void Link::flush(std::unique_lock<std::mutex>& lock) {
  if (error_ || writing_) return;
  if (auto* plain = std::get_if<0>(&stream_)) {
    while (requests_.has_output() || !unsent_.empty()) {
      // New output is taken only once the old is gone, which keeps the bytes in order. If 100
      // bytes are waiting and the socket takes 60, the other 40 go first in the next round.
      if (unsent_.empty()) unsent_ = requests_.take_output();
      const auto sent =
          ::send(plain->native_handle(), unsent_.data(), unsent_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent < 0 && errno == EINTR) continue;
      if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (sent < 0) {
        const boost::system::error_code ec(errno, boost::system::system_category());
        // When flush runs from a write's completion it is already on the strand, where dispatch
        // may run break_link at once, and that locks the same mutex.
        lock.unlock();
        asio::dispatch(strand_, [self = shared_from_this(), ec] { self->break_link(self->lost(ec)); });
        return;
      }
      unsent_.erase(0, static_cast<std::size_t>(sent));
    }
    if (unsent_.empty()) return;
  } else if (unsent_.empty()) {
    unsent_ = requests_.take_output();
  }
  writing_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->write_unsent(); });
}

// On the strand; while `writing_` is set nobody else touches `unsent_`.
void Link::write_unsent() {
  std::visit(
      [this](auto& stream) {
        asio::async_write(stream, asio::buffer(unsent_),
                          asio::bind_executor(strand_, [self = shared_from_this()](
                                                           const boost::system::error_code& ec, std::size_t) {
                            std::unique_lock lock(self->mutex_);
                            self->writing_ = false;
                            self->unsent_.clear();
                            // The lock is kept across the hand-over: commands queued during the
                            // write returned without writing, so this flush has to take them
                            // along.
                            if (!ec) return self->flush(lock);
                            lock.unlock();
                            self->break_link(self->lost(ec));
                          }));
      },
      stream_);
}

Task<Result<Reply>> Link::send(std::string bytes, std::size_t replies, std::function<void()> begun) {
  return runtime::park<Result<Reply>>([self = shared_from_this(), bytes = std::move(bytes), replies,
                                       begun = std::move(begun)](Waiter waiter) mutable {
    self->enqueue(std::move(waiter), std::move(bytes), replies, std::move(begun));
  });
}

void Link::close() {
  asio::dispatch(strand_,
                 [self = shared_from_this()] { self->break_link(Error("Redis connection closed")); });
}

void Link::enqueue(Waiter waiter, std::string bytes, std::size_t replies, std::function<void()> begun) {
  std::unique_lock lock(mutex_);
  // Checked under the same lock as the push: break_link sets the error and takes the waiters out
  // under it, so a late command is either failed there or sees the error here, and none is left
  // parked.
  if (error_) {
    Error error = *error_;
    lock.unlock();
    runtime::resume(std::move(waiter), Result<Reply>(fail(std::move(error))));
    return;
  }
  requests_.push(std::move(waiter), std::move(bytes), replies, Multiplexer<Waiter>::Clock::now(),
                 std::move(begun));
  flush(lock);
}

// On the strand.
void Link::break_link(Error error) {
  std::vector<Waiter> waiters;
  {
    std::lock_guard lock(mutex_);
    if (error_) return;
    error_ = std::move(error);
    broken_.store(true, std::memory_order_release);
    waiters = requests_.fail_all();
    boost::system::error_code ignored;
    // Closed under the mutex because flush hands the raw descriptor to send under it; closed in
    // between, the number could already belong to another socket.
    tcp_layer(stream_).close(ignored);
  }
  silence_timer_.cancel();
  // error_ never changes once set, so it is read here without the mutex, which resumed senders may
  // want.
  for (auto& waiter : waiters) runtime::resume(std::move(waiter), Result<Reply>(fail(*error_)));
}

Error Link::lost(const boost::system::error_code& ec) const {
  if (ec == asio::error::eof)
    return Error(fmt::format("Redis connection to {} closed by the server", address_));
  return Error(fmt::format("Redis connection to {} lost: {}", address_, ec.message()));
}

}  // namespace corvane::redis
