#pragma once

#include <algorithm>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/requester.hpp"
#include "runtime/resume.hpp"

namespace corvane::runtime {

// A number of bytes that tasks holding large bodies in memory share: a task takes what it
// will hold before it holds it and gives it back through a guard. A task that finds too
// little left is suspended (its thread goes on with other work), never refused, and resumed
// on its own executor in arrival order once enough has come back; a newcomer never overtakes
// a waiter, so a large need is not starved by small ones. A need above the whole budget is
// cut to the budget: it runs alone instead of waiting for ever. A wait for a requester ends
// when it leaves.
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

  // With a `requester`, a task that has to wait stops waiting once it leaves, and gets a
  // guard that holds nothing.
  Task<Guard> acquire(std::size_t bytes, const Requester* requester = nullptr) {
    bytes = std::min(bytes, capacity_);
    if (bytes == 0) co_return Guard();
    if (try_take(bytes)) co_return Guard(this, bytes);
    const bool granted = co_await park_for(
        requester,
        [&](const void* key, Parked<bool> parked) {
          enqueue(Waiter{bytes, key, requester, std::move(parked)});
        },
        [this](const void* key) { withdraw(key); });
    co_return granted ? Guard(this, bytes) : Guard();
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
    const void* key;
    const Requester* requester;
    Parked<bool> parked;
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

  void enqueue(Waiter waiter) {
    bool granted = false;
    {
      std::lock_guard lock(state_);
      // The requester may have left, and bytes come back, between the first look and now.
      if (waiter.requester == nullptr || !waiter.requester->gone()) {
        granted = take_in_turn(waiter.bytes);
        if (!granted) {
          waiters_.push_back(std::move(waiter));
          return;
        }
      }
    }
    resume(std::move(waiter.parked), granted);
  }

  // The waiter's requester has left: out of the queue, if it is still there.
  void withdraw(const void* key) {
    std::list<Waiter> ended;
    std::list<Waiter> granted;
    {
      std::lock_guard lock(state_);
      auto found = std::ranges::find(waiters_, key, &Waiter::key);
      if (found == waiters_.end()) return;
      ended.splice(ended.end(), waiters_, found);
      // Those behind it may fit now.
      granted = grant();
    }
    resume(std::move(ended.front().parked), false);
    for (auto& waiter : granted) resume(std::move(waiter.parked), true);
  }

  void give_back(std::size_t bytes) noexcept {
    std::list<Waiter> granted;
    {
      std::lock_guard lock(state_);
      available_ += bytes;
      granted = grant();
    }
    // Posted, not called, so the task giving back finishes its step first.
    for (auto& waiter : granted) resume(std::move(waiter.parked), true);
  }

  // The waiters at the front that fit, in their order. Called with the lock held.
  std::list<Waiter> grant() {
    std::list<Waiter> granted;
    while (!waiters_.empty() && waiters_.front().bytes <= available_) {
      available_ -= waiters_.front().bytes;
      granted.splice(granted.end(), waiters_, waiters_.begin());
    }
    return granted;
  }

  const std::size_t capacity_;
  mutable std::mutex state_;
  std::size_t available_;
  std::list<Waiter> waiters_;  // a list costs nothing while nobody waits
};

}  // namespace corvane::runtime
