/*
 * Lends Redis connections out of a pool with a fixed number of places. A borrower first takes a
 * place, waiting in line if none is free, then the longest idle connection or, if there is none, a
 * newly opened one. Destroying or overwriting the borrowed handle puts the connection back and
 * passes the place on. Only a place holder that found none idle creates a connection, so there are
 * never more than max_size_.
 */
#include "redis/pool.hpp"

#include <algorithm>
#include <utility>

#include "config.hpp"
#include "log.hpp"
#include "redis/keys.hpp"
#include "redis/sync_card_positions.hpp"
#include "runtime/host.hpp"
#include "runtime/workers.hpp"

namespace corvane::redis {

std::size_t pool_max_size(std::size_t physical_cores, std::size_t available) {
  auto cores = physical_cores > 0 ? physical_cores : available;
  // 8 cores give 32 connections; a core count of 0 falls back on the available processors, and the
  // result is at least 4.
  return std::max<std::size_t>(4, cores * 4);
}

std::size_t pool_max_size() {
  return pool_max_size(runtime::physical_cores(), runtime::available_processors());
}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::exchange(other.pool_, nullptr);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  give_back();
}

void PooledConnection::give_back() {
  // The move leaves conn_ empty, so a second call does nothing. The pool is a plain pointer and
  // has to outlive its borrowers.
  if (conn_ && pool_) pool_->give_back(std::move(conn_));
}

Pool::Pool(RedisManager manager, std::size_t max_size)
    : manager_(std::move(manager)), max_size_(max_size), free_places_(max_size) {}

std::size_t Pool::size() const {
  std::lock_guard lock(mutex_);
  return size_;
}

std::size_t Pool::idle() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

Task<Result<PooledConnection>> Pool::get() {
  bool placed = false;
  {
    std::lock_guard lock(mutex_);
    if (free_places_ > 0 && waiting_.empty()) {
      --free_places_;
      placed = true;
    }
  }
  if (!placed) {
    co_await runtime::park<>([this](runtime::Parked<> parked) {
      std::unique_lock lock(mutex_);
      // Looked at again because a place may have come free since the first check, and its release
      // would have found nobody waiting.
      if (free_places_ > 0 && waiting_.empty()) {
        --free_places_;
        lock.unlock();
        runtime::resume(std::move(parked));
      } else {
        waiting_.push_back(std::move(parked));
      }
    });
  }

  std::unique_ptr<RedisConn> conn;
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      conn = std::move(idle_.front());
      idle_.pop_front();
    }
  }
  if (conn) {
    static_cast<void>(co_await manager_.recycle(*conn));
    co_return PooledConnection(this, std::move(conn));
  }

  auto created = co_await manager_.create();
  if (!created) {
    // Without this each failed creation would cost the pool a place for good.
    free_place();
    co_return fail("Error occurred while creating a new object: " + created.error().message());
  }
  {
    std::lock_guard lock(mutex_);
    ++size_;
  }
  co_return PooledConnection(this, std::make_unique<RedisConn>(std::move(*created)));
}

void Pool::give_back(std::unique_ptr<RedisConn> conn) {
  std::unique_lock lock(mutex_);
  idle_.push_back(std::move(conn));
  free_place(lock);
}

void Pool::free_place() {
  std::unique_lock lock(mutex_);
  free_place(lock);
}

// A freed place goes straight to the longest waiting borrower, so no later borrower can pass it.
void Pool::free_place(std::unique_lock<std::mutex>& lock) {
  if (waiting_.empty()) {
    ++free_places_;
    return;
  }
  // free_places_ stays as it is, since the place only changes hands. This path returns with the
  // lock released, so callers must not touch guarded members afterwards.
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  lock.unlock();
  runtime::resume(std::move(next));
}

Task<Result<PooledConnection>> get_conn() {
  Pool* pool = REDIS_POOL.find();
  if (pool == nullptr) co_return fail(REDIS_POOL.not_configured());
  co_return co_await pool->get();
}

Task<void> init() {
  log::info(log_target, "Initializing Redis...");
  REDIS_POOL.get_or_init([] { return Pool(RedisManager(ENV->redis_uri), pool_max_size()); });
  // Not awaited, so init returns without waiting for it to finish.
  runtime::spawn(sync_card_positions());
  log::info(log_target, "Redis initialized");
  co_return;
}

}  // namespace corvane::redis
