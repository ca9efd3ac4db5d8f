#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "redis/conn.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/byte_budget.hpp"
#include "runtime/global.hpp"
#include "runtime/resume.hpp"

namespace corvane::redis {

// Opens the pool's connections on the configured URI text.
class RedisManager {
 public:
  explicit RedisManager(std::string uri) : uri_(std::move(uri)) {}

  Task<Result<RedisConn>> create() const { return connect(uri_); }
  // Every idle connection is taken back as it is: no command is sent to check it.
  Task<Status> recycle(RedisConn&) const { co_return Status(); }

  const std::string& uri() const noexcept { return uri_; }

 private:
  std::string uri_;
};

class Pool;

// A borrowed connection; it goes back to the pool when the handle is dropped.
class PooledConnection {
 public:
  PooledConnection(Pool* pool, std::unique_ptr<RedisConn> conn) : pool_(pool), conn_(std::move(conn)) {}
  PooledConnection(PooledConnection&& other) noexcept = default;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  RedisConn& operator*() const noexcept { return *conn_; }
  RedisConn* operator->() const noexcept { return conn_.get(); }
  const RedisConn* get() const noexcept { return conn_.get(); }

 private:
  void give_back();

  Pool* pool_;
  std::unique_ptr<RedisConn> conn_;
};

// At most `max_size` connections, opened on demand in the borrower's task and never closed.
// Borrowers wait for a place without time limit and get one in the order they began to wait;
// the idle connection that has waited longest is handed out first.
class Pool {
 public:
  Pool(RedisManager manager, std::size_t max_size);
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Task<Result<PooledConnection>> get();

  std::size_t max_size() const noexcept { return max_size_; }
  // Connections that exist, idle or borrowed.
  std::size_t size() const;
  std::size_t idle() const;

  // The places of whole-hash reads for lists, one unit each: a list's HGETALL holds one until
  // its reply begins to arrive. Redis builds a reply whole before it answers any other command,
  // so lists asked for at once would each hold every command behind them for all their
  // builds; with a place each, a command waits for at most this many builds. Two keep the
  // server busy while a built reply is on its way.
  static constexpr std::size_t whole_reads_at_once = 2;
  runtime::ByteBudget& whole_reads() noexcept { return whole_reads_; }

 private:
  friend class PooledConnection;

  void give_back(std::unique_ptr<RedisConn> conn);
  void free_place();
  void free_place(std::unique_lock<std::mutex>& lock);

  RedisManager manager_;
  std::size_t max_size_;
  mutable std::mutex mutex_;
  std::size_t free_places_;
  std::size_t size_ = 0;
  std::deque<std::unique_ptr<RedisConn>> idle_;
  std::deque<runtime::Parked<>> waiting_;
  runtime::ByteBudget whole_reads_{whole_reads_at_once};
};

// Four times the physical cores, else four times the available processors; at least 4.
std::size_t pool_max_size(std::size_t physical_cores, std::size_t available_processors);
// The same for this process, read from the system.
std::size_t pool_max_size();

// The process-wide pool, stored once by `init`. It is never freed: its connections belong to
// the runtime, which lives as long as the process.
inline constinit runtime::Global<Pool> REDIS_POOL{"Redis pool"};

// Borrows a connection from REDIS_POOL.
Task<Result<PooledConnection>> get_conn();

// The Redis step of start-up: builds the pool on the Env field `redis_uri` without contacting
// Redis, stores it and starts the card-status copy task.
Task<void> init();

}  // namespace corvane::redis
