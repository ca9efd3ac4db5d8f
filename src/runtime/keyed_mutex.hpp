#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "runtime/asio.hpp"

namespace corvane::runtime {

// An asynchronous mutex for coroutines on any worker: a task that finds it held is
// suspended (its thread goes on with other work) and resumed, first come first served,
// on its own executor when the holder lets go. Ownership passes straight to the next
// waiter, so no newcomer can overtake it. Waiting cannot be cancelled.
class AsyncMutex {
 public:
  // Holds the mutex until destroyed or released.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

    void release() noexcept {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) noexcept : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock() {
    if (try_take()) co_return Guard(this);
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          enqueue(Waiter{std::move(executor), std::move(handler)});
        },
        asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;  // where the waiting task runs
    asio::any_completion_handler<void()> resume;
  };

  bool try_take() {
    std::lock_guard lock(state_);
    return !std::exchange(held_, true);
  }

  void enqueue(Waiter waiter) {
    {
      std::lock_guard lock(state_);
      // The holder may have let go between the first look and now.
      if (held_) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      held_ = true;
    }
    resume(std::move(waiter));
  }

  void unlock() noexcept {
    std::optional<Waiter> next;
    {
      std::lock_guard lock(state_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next.emplace(std::move(waiters_.front()));
      waiters_.pop_front();
    }
    resume(std::move(*next));
  }

  // Posted to the waiter's own executor rather than called, so the releasing task finishes
  // its step first and a long queue never nests one resumption inside another.
  static void resume(Waiter waiter) {
    asio::post(waiter.executor, [handler = std::move(waiter.resume)]() mutable { std::move(handler)(); });
  }

  std::mutex state_;
  bool held_ = false;
  std::list<Waiter> waiters_;  // a list costs nothing while nobody waits
};

// One AsyncMutex per key, made when a key is first locked and dropped when its last holder
// or waiter is gone, so the map holds only the keys in use. Work on one key never waits
// for work on another.
template <typename Key, typename Hash = std::hash<Key>>
class KeyedMutex {
  struct Entry {
    AsyncMutex mutex;
    std::size_t users = 0;  // the holder and the waiters
  };
  using Map = std::unordered_map<Key, Entry, Hash>;

 public:
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::move(other.lock_)),
          owner_(std::exchange(other.owner_, nullptr)),
          entry_(std::exchange(other.entry_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::move(other.lock_);
        owner_ = std::exchange(other.owner_, nullptr);
        entry_ = std::exchange(other.entry_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

    void release() noexcept {
      lock_.release();
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->leave(std::exchange(entry_, nullptr));
    }

   private:
    friend class KeyedMutex;
    Guard(AsyncMutex::Guard lock, KeyedMutex* owner, typename Map::value_type* entry) noexcept
        : lock_(std::move(lock)), owner_(owner), entry_(entry) {}

    AsyncMutex::Guard lock_;
    KeyedMutex* owner_ = nullptr;
    typename Map::value_type* entry_ = nullptr;
  };

  KeyedMutex() = default;
  KeyedMutex(const KeyedMutex&) = delete;
  KeyedMutex& operator=(const KeyedMutex&) = delete;

  Task<Guard> lock(Key key) {
    auto* entry = enter(std::move(key));
    auto lock = co_await entry->second.mutex.lock();
    co_return Guard(std::move(lock), this, entry);
  }

  // The keys held or waited for now.
  std::size_t size() const {
    std::lock_guard lock(state_);
    return entries_.size();
  }

 private:
  // Elements of an unordered_map keep their address until erased, so holders point at them.
  typename Map::value_type* enter(Key key) {
    std::lock_guard lock(state_);
    auto& entry = *entries_.try_emplace(std::move(key)).first;
    ++entry.second.users;
    return &entry;
  }

  void leave(typename Map::value_type* entry) noexcept {
    std::lock_guard lock(state_);
    if (--entry->second.users == 0) entries_.erase(entries_.find(entry->first));
  }

  mutable std::mutex state_;
  Map entries_;
};

}  // namespace corvane::runtime
