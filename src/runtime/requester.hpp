#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <utility>

#include "runtime/asio.hpp"
#include "runtime/resume.hpp"

namespace corvane::runtime {

// The one a request's work is done for, who may go before the work ends: a client that closes
// its connection while its reply is built. Whoever serves the request says so once it sees the
// client go (`leave`); the work asks at each of its steps and stops, and a wait it is in for a
// turn or a place ends at once. Watching for the departure costs the server a wait on the
// connection, which short work need not pay, so it begins only when work asks for it.
class Requester {
 public:
  // A call that runs if the requester leaves, for as long as it lives. Destroyed, it no longer
  // runs, and no run of it is under way.
  class [[nodiscard]] Departure {
   public:
    Departure(Departure&& other) noexcept
        : requester_(std::exchange(other.requester_, nullptr)), call_(other.call_) {}
    Departure& operator=(Departure&&) = delete;
    ~Departure() {
      if (requester_ != nullptr) requester_->withdraw(call_);
    }

   private:
    friend class Requester;
    using Call = std::list<std::function<void()>>::iterator;
    Departure(const Requester* requester, Call call) : requester_(requester), call_(call) {}
    const Requester* requester_;
    Call call_;
  };

  // `watch` begins watching for the departure; the server's own, it may be called again while
  // it watches already.
  explicit Requester(std::function<void()> watch = {}) : watch_(std::move(watch)) {}
  Requester(const Requester&) = delete;
  Requester& operator=(const Requester&) = delete;

  // Asks for the departure to be watched; called on the executor of the work.
  void watch() const {
    if (watch_) watch_();
  }

  bool gone() const noexcept { return gone_.load(std::memory_order_acquire); }

  // The requester has gone: every call waiting for it runs, once, on this thread.
  void leave() {
    std::lock_guard lock(mutex_);
    if (gone_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& call : calls_) call();
  }

  // Runs `call` when the requester leaves; at once when it has left already.
  Departure on_leave(std::function<void()> call) const {
    std::lock_guard lock(mutex_);
    if (gone()) {
      call();
      return Departure(nullptr, {});
    }
    return Departure(this, calls_.insert(calls_.end(), std::move(call)));
  }

 private:
  void withdraw(Departure::Call call) const {
    std::lock_guard lock(mutex_);
    calls_.erase(call);
  }

  const std::function<void()> watch_;
  std::atomic<bool> gone_{false};
  // Held while the calls run, so a departure withdrawn is never in the middle of its call.
  mutable std::mutex mutex_;
  mutable std::list<std::function<void()>> calls_;
};

// Suspends the calling task in a line until it is resumed with true (what it waits for is its
// own) or with false: `enqueue(key, parked)` puts it in the line under `key`, and once
// `requester` (if any) leaves, `withdraw(key)` takes it out if it is still there. A line that
// finds its requester gone when it enqueues resumes it with false at once.
template <typename Enqueue, typename Withdraw>
Task<bool> park_for(const Requester* requester, Enqueue enqueue, Withdraw withdraw) {
  std::optional<Requester::Departure> departure;
  co_return co_await park<bool>([&](Parked<bool> parked) {
    const void* key = &departure;
    if (requester != nullptr) departure.emplace(requester->on_leave([withdraw, key] { withdraw(key); }));
    enqueue(key, std::move(parked));
  });
}

}  // namespace corvane::runtime
