#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/resume.hpp"

namespace corvane::runtime {

// A number of bytes that tasks holding large bodies in memory share: a task takes what it
// will hold before it holds it and gives it back through a guard. A task that finds too
// little left is suspended (its thread goes on with other work), never refused, and resumed
// on its own executor in arrival order once enough has come back; a newcomer never overtakes
// a waiter, so a large need is not starved by small ones. A need above the whole budget is
// cut to the budget: it runs alone instead of waiting for ever. Waiting cannot be cancelled.
class ByteBudget {
 public:
  // Holds its bytes until destroyed or released.
  class [[nodiscard]] Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
      }
      return *this;
    }
    ~Guard() { release(); }

    std::size_t bytes() const noexcept { return bytes_; }

    void release() noexcept {
      if (budget_ != nullptr) std::exchange(budget_, nullptr)->give_back(std::exchange(bytes_, 0));
    }

   private:
    friend class ByteBudget;
    Guard(ByteBudget* budget, std::size_t bytes) noexcept : budget_(budget), bytes_(bytes) {}
    ByteBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit ByteBudget(std::size_t capacity) : capacity_(capacity), available_(capacity) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  Task<Guard> acquire(std::size_t bytes) {
    bytes = std::min(bytes, capacity_);
    if (bytes == 0) co_return Guard();
    if (!try_take(bytes)) {
      co_await park<>([this, bytes](Parked<> waiter) { enqueue(bytes, std::move(waiter)); });
    }
    co_return Guard(this, bytes);
  }

  std::size_t capacity() const noexcept { return capacity_; }
  std::size_t available() const {
    std::lock_guard lock(state_);
    return available_;
  }
  // Tasks suspended until enough comes back.
  std::size_t waiting() const {
    std::lock_guard lock(state_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    std::size_t bytes;
    Parked<> parked;
  };

  bool try_take(std::size_t bytes) {
    std::lock_guard lock(state_);
    return take_in_turn(bytes);
  }

  bool take_in_turn(std::size_t bytes) {
    if (!waiters_.empty() || available_ < bytes) return false;
    available_ -= bytes;
    return true;
  }

  void enqueue(std::size_t bytes, Parked<> parked) {
    {
      std::lock_guard lock(state_);
      // Bytes may have come back between the first look and now.
      if (!take_in_turn(bytes)) {
        waiters_.push_back(Waiter{bytes, std::move(parked)});
        return;
      }
    }
    resume(std::move(parked));
  }

  void give_back(std::size_t bytes) noexcept {
    std::list<Waiter> granted;
    {
      std::lock_guard lock(state_);
      available_ += bytes;
      while (!waiters_.empty() && waiters_.front().bytes <= available_) {
        available_ -= waiters_.front().bytes;
        granted.splice(granted.end(), waiters_, waiters_.begin());
      }
    }
    // Posted, not called, so the task giving back finishes its step first.
    for (auto& waiter : granted) resume(std::move(waiter.parked));
  }

  const std::size_t capacity_;
  mutable std::mutex state_;
  std::size_t available_;
  std::list<Waiter> waiters_;  // a list costs nothing while nobody waits
};

}  // namespace corvane::runtime
