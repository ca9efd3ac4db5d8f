/*
 * Relays bytes between Redis clients and a server on one thread that runs io_, and disturbs them
 * as the rules say. For each accepted connection serve connects to the server and runs three
 * tasks: one cuts the client's bytes into commands and fills the outbox, one writes the outbox to
 * the server, one copies replies back. Callers on other threads change settings under mutex_ but
 * reach connections through on_loop, which runs a function on the proxy's thread. The tasks share
 * ownership of a connection, and connections_ only watches it.
 */
#include "fault_proxy.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>

#include "redis/resp.hpp"

namespace corvane::testing {
namespace {

// Errors come back as the first element of a tuple instead of being thrown, so a closed socket
// ends a task by a plain return.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// What the server gets in place of a failed command: it answers with an error.
constexpr std::string_view UNKNOWN_COMMAND = "*1\r\n$22\r\nCORVANE-INJECTED-FAULT\r\n";

// Rule names and arriving commands both pass through here, so "get" meets a rule for "GET". The
// cast to unsigned char is needed because toupper is undefined for negative values.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// What the tasks of one connection share. It is used on the proxy's thread only and so has no
// lock.
struct FaultProxy::Connection {
  explicit Connection(asio::io_context& io) : client(io), server(io), wake(io) {}

  // The flag is set before the timer is cancelled, so the writer finds it when it wakes; closing
  // the sockets ends the pending reads with an error. Calling it again does no harm.
  void close() {
    closed = true;
    boost::system::error_code ignored;
    client.close(ignored);
    server.close(ignored);
    wake.cancel();
  }
  // Only queues the bytes: write_to_server alone writes to the server, so two writes cannot mix.
  void send(std::string_view bytes) {
    outbox += bytes;
    wake.cancel();
  }

  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
  asio::steady_timer wake;  // cancelled when the outbox has something
  std::string outbox;
  std::string held;  // what a stall keeps back
  bool stalled = false;
  bool closed = false;
};

// Posts `f` to the proxy's thread and blocks until its result, or the exception it threw, is
// there. It must not be called on that thread, which would wait for itself.
template <typename F>
auto FaultProxy::on_loop(F f) {
  std::packaged_task<decltype(f())()> task(std::move(f));
  auto done = task.get_future();
  asio::post(io_, [&task] { task(); });
  return done.get();
}

// Port 0 lets the system choose a free port, which is then read back; this relies on acceptor_
// being declared before port_.
FaultProxy::FaultProxy(std::string host, std::uint16_t port)
    : host_(std::move(host)),
      upstream_(port),
      acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      port_(acceptor_.local_endpoint().port()) {
  // The task is queued before the thread starts, since run returns at once when it has no work.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

// Sockets are closed on their own thread first; stop then makes run return even if tasks are left,
// and the join must come before the members go.
FaultProxy::~FaultProxy() {
  on_loop([this] {
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    for (auto& weak : connections_) {
      if (auto connection = weak.lock()) connection->close();
    }
    return true;
  });
  io_.stop();
  thread_.join();
}

std::string FaultProxy::uri(std::string_view query) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + std::string(query);
}

void FaultProxy::inject(Fault fault, std::string name, int nth) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{fault, upper(std::move(name)), nth});
}

void FaultProxy::release() {
  // Held commands go out in the order they came. No new command can slip in between, as the reader
  // runs on this same thread. Clearing holding_ lets wait_stalled wait for the next stall.
  on_loop([this] {
    {
      std::lock_guard lock(mutex_);
      holding_ = false;
    }
    for (auto& weak : connections_) {
      auto connection = weak.lock();
      if (!connection || !connection->stalled) continue;
      connection->stalled = false;
      connection->send(std::exchange(connection->held, std::string()));
    }
    return true;
  });
}

bool FaultProxy::wait_stalled(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The flag stays set until release, so a stall that came before this call counts too.
  return stalled_.wait_for(lock, limit, [this] { return holding_; });
}

bool FaultProxy::vanish() {
  return on_loop([this] {
    bool forgotten = true;
    for (auto& weak : connections_) {
      auto connection = weak.lock();
      if (!connection || connection->closed) continue;
      // In repair mode the system drops the socket without telling the peer.
      int on = 1;
      // The call stands before "&&" so that it is made for each connection even after one has
      // failed. With no open connection the result is true.
      forgotten =
          ::setsockopt(connection->client.native_handle(), IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0 &&
          forgotten;
      connection->close();
    }
    return forgotten;
  });
}

void FaultProxy::refuse(bool on) {
  std::lock_guard lock(mutex_);
  refusing_ = on;
}

// Takes effect on open connections from their next read on. `bytes` must be above zero for data to
// move; more than the 16 KiB read buffer changes nothing.
void FaultProxy::pace_replies(std::size_t bytes, std::chrono::milliseconds every) {
  std::lock_guard lock(mutex_);
  pace_bytes_ = bytes;
  pace_every_ = every;
}

std::vector<std::chrono::steady_clock::time_point> FaultProxy::accepted() const {
  std::lock_guard lock(mutex_);
  return accepted_;
}

// The first rule that comes due is used up and ends the search, so rules after it do not count
// that command. Rules for GET with 1 and then 2 hit the first and the third GET.
std::optional<FaultProxy::Fault> FaultProxy::fault_for(std::string_view name) {
  std::lock_guard lock(mutex_);
  for (auto rule = rules_.begin(); rule != rules_.end(); ++rule) {
    // Counts down only when the name matches: with `nth` 3, `left` goes to 2, 1, 0, and the third
    // command is hit.
    if (rule->name != name || --rule->left > 0) continue;
    Fault fault = rule->fault;
    rules_.erase(rule);
    return fault;
  }
  return std::nullopt;
}

Task<void> FaultProxy::accept_loop() {
  for (;;) {
    auto connection = std::make_shared<Connection>(io_);
    auto [ec] = co_await acceptor_.async_accept(connection->client, tuple_awaitable);
    // Closing the acceptor, as the destructor does, ends the loop here.
    if (ec) co_return;
    bool refusing = false;
    {
      std::lock_guard lock(mutex_);
      // Noted before the refusal is looked at, so refused attempts are listed as well.
      accepted_.push_back(std::chrono::steady_clock::now());
      refusing = refusing_;
    }
    if (refusing) {
      connection->close();
      continue;
    }
    // Drops the entries of finished connections, so the list does not grow with every reconnect.
    std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
    connections_.push_back(connection);
    asio::co_spawn(io_, serve(connection), asio::detached);
  }
}

Task<void> FaultProxy::serve(std::shared_ptr<Connection> connection) {
  asio::ip::tcp::resolver resolver(io_);
  auto [resolve_error, endpoints] =
      co_await resolver.async_resolve(host_, std::to_string(upstream_), tuple_awaitable);
  if (!resolve_error) {
    auto [connect_error, endpoint] =
        co_await asio::async_connect(connection->server, endpoints, tuple_awaitable);
    // The connection may have been closed from outside while this task waited to connect.
    if (!connect_error && !connection->closed) {
      asio::co_spawn(io_, server_to_client(connection), asio::detached);
      asio::co_spawn(io_, write_to_server(connection), asio::detached);
      co_await client_to_server(connection);
    }
  }
  // Reached on every path, also when the server cannot be found, so the client sees an end instead
  // of waiting. It also ends the other two tasks.
  connection->close();
}

Task<void> FaultProxy::client_to_server(std::shared_ptr<Connection> connection) {
  redis::Parser parser;
  std::string command;
  std::string unread;  // a line or a bulk string that a read cut in two, kept for the next
  char buffer[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await connection->client.async_read_some(asio::buffer(buffer), tuple_awaitable);
    if (ec) co_return;
    unread.append(buffer, n);
    std::string_view rest(unread);
    while (!rest.empty()) {
      auto step = parser.parse(rest);
      if (!step) co_return;
      // The raw bytes are collected as they came, so a command goes on unchanged even when several
      // reads brought it.
      command.append(rest.substr(0, step->consumed));
      rest.remove_prefix(step->consumed);
      // The command is not complete yet: what was taken stays in `command`, and the next read goes
      // on from there.
      if (!step->reply) break;
      const auto& parts = step->reply->elements;
      auto fault = fault_for(parts.empty() ? std::string() : upper(parts.front().text));
      // The command has not reached the outbox, and returning lets serve close both sides.
      if (fault == Fault::Drop) co_return;
      if (fault == Fault::Stall) {
        connection->stalled = true;
        std::lock_guard lock(mutex_);
        holding_ = true;
        stalled_.notify_all();
      }
      // Tests the connection's flag and not the fault, so commands after the stalled one queue up
      // behind it.
      if (connection->stalled) {
        connection->held += command;
      } else {
        connection->send(fault == Fault::Fail ? UNKNOWN_COMMAND : std::string_view(command));
      }
      command.clear();
    }
    // `rest` points into `unread`, so the used bytes may go only after the loop. Of 50 bytes with
    // 12 left over, the first 38 are erased.
    unread.erase(0, unread.size() - rest.size());
  }
}

Task<void> FaultProxy::write_to_server(std::shared_ptr<Connection> connection) {
  for (;;) {
    // Looks before it sleeps, as a cancel wakes nobody when no wait is pending. On one thread
    // nothing can come between the look and the wait.
    while (connection->outbox.empty() && !connection->closed) {
      // A time that does not come: only a cancel ends this wait.
      connection->wake.expires_at(asio::steady_timer::time_point::max());
      co_await connection->wake.async_wait(tuple_awaitable);
    }
    if (connection->closed) co_return;
    // The bytes move to a local string, so send can add to the outbox during the write without
    // touching the buffer in use.
    std::string bytes = std::exchange(connection->outbox, std::string());
    auto [ec, written] = co_await asio::async_write(connection->server, asio::buffer(bytes), tuple_awaitable);
    if (ec) {
      connection->close();
      co_return;
    }
  }
}

Task<void> FaultProxy::server_to_client(std::shared_ptr<Connection> connection) {
  char buffer[16 * 1024];
  asio::steady_timer pause(io_);
  for (;;) {
    std::size_t most = sizeof buffer;
    std::chrono::milliseconds every{0};
    {
      std::lock_guard lock(mutex_);
      // Read anew before each read, so a changed pace needs no new connection.
      most = std::min(most, pace_bytes_);
      every = pace_every_;
    }
    auto [ec, n] = co_await connection->server.async_read_some(asio::buffer(buffer, most), tuple_awaitable);
    if (ec) break;
    auto [write_error, written] =
        co_await asio::async_write(connection->client, asio::buffer(buffer, n), tuple_awaitable);
    if (write_error) break;
    // The rest comes after each piece: 1024 bytes every 10 ms make at most about 100 KB a second.
    if (every > std::chrono::milliseconds(0)) {
      pause.expires_after(every);
      co_await pause.async_wait(tuple_awaitable);
    }
  }
  connection->close();
}

}  // namespace corvane::testing
