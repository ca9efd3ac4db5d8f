#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/asio.hpp"

namespace corvane::runtime {

// An async mutex that tasks on any worker may share: waiters queue in arrival order and are
// resumed on their own executor, never inside the unlocking task's stack.
class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Returns once the caller holds the mutex.
  Task<void> lock() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          asio::any_io_executor executor = asio::get_associated_executor(handler);
          Waiter waiter{std::move(handler), std::move(executor)};
          std::unique_lock guard(mutex_);
          if (!locked_) {
            locked_ = true;
            guard.unlock();
            resume(std::move(waiter));
            return;
          }
          waiters_.push_back(std::move(waiter));
        },
        asio::use_awaitable);
  }

  // Unlocks when destroyed.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (mutex_ != nullptr) mutex_->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_;
  };

  Task<Guard> acquire() {
    co_await lock();
    co_return Guard(this);
  }

  // Hands the mutex straight to the first waiter, so nobody can overtake the queue.
  void unlock() {
    // Moved by construction only: this Asio's move assignment of a handler wraps it in itself.
    std::optional<Waiter> next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    resume(std::move(*next));
  }

 private:
  struct Waiter {
    asio::any_completion_handler<void()> handler;
    asio::any_io_executor executor;
  };
  static void resume(Waiter waiter) {
    asio::post(waiter.executor, [handler = std::move(waiter.handler)]() mutable { std::move(handler)(); });
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
};

// One AsyncMutex per key, made when a key is first locked and dropped when its last holder or
// waiter lets go, so the map holds only the keys in use.
template <typename Key = std::string>
class KeyedMutex {
  struct Entry {
    AsyncMutex mutex;
    std::size_t users = 0;  // the holder and the waiters
  };
  using Map = std::map<Key, Entry, std::less<>>;

 public:
  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  // Holds its key's mutex until destroyed or moved from.
  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)), entry_(other.entry_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr) owner_->release(entry_);
    }

   private:
    friend class KeyedMutex;
    Guard(KeyedMutex* owner, typename Map::iterator entry) : owner_(owner), entry_(entry) {}
    KeyedMutex* owner_;
    typename Map::iterator entry_;
  };

  Task<Guard> lock(Key key) {
    typename Map::iterator entry;
    {
      std::lock_guard guard(mutex_);
      entry = entries_.try_emplace(std::move(key)).first;
      ++entry->second.users;
    }
    co_await entry->second.mutex.lock();
    co_return Guard(this, entry);
  }

  // Keys locked or waited for now.
  std::size_t size() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
  }

 private:
  void release(typename Map::iterator entry) {
    entry->second.mutex.unlock();
    std::lock_guard guard(mutex_);
    if (--entry->second.users == 0) entries_.erase(entry);
  }

  mutable std::mutex mutex_;
  Map entries_;  // std::map: iterators stay valid while other keys come and go
};

}  // namespace corvane::runtime
