#pragma once

#include <atomic>
#include <bit>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"

namespace corvane::runtime {

// A bounded fan-out channel: every subscriber receives every message sent after it
// subscribed; one that falls more than `capacity` messages behind skips the lost ones and
// is told how many. Senders never wait. Each message is stored once and shared.
template <typename T>
class Broadcast {
  // A subscriber's one timer: it waits for the idle period and is cancelled, on the
  // subscriber's own executor, when a message comes. `woken` lets one send per wait post.
  struct Waker {
    explicit Waker(asio::any_io_executor executor) : timer(std::move(executor)) {}
    asio::steady_timer timer;
    std::atomic<bool> woken{false};
  };

 public:
  using Message = std::shared_ptr<const T>;
  struct Lagged {
    std::uint64_t skipped;
  };
  struct TimedOut {};
  using Received = std::variant<Message, Lagged, TimedOut>;

  class Subscription;

  // The capacity is rounded up to a power of two.
  explicit Broadcast(std::size_t capacity) : ring_(std::bit_ceil(capacity == 0 ? 1 : capacity)) {}

  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  std::size_t capacity() const noexcept { return ring_.size(); }

  void send(T value) {
    auto message = std::make_shared<const T>(std::move(value));
    std::vector<std::shared_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(mutex_);
      ring_[head_ & (ring_.size() - 1)] = std::move(message);
      ++head_;
      std::erase_if(wakers_, [](const std::weak_ptr<Waker>& w) { return w.expired(); });
      to_wake.reserve(wakers_.size());
      for (auto& w : wakers_) {
        if (auto waker = w.lock()) to_wake.push_back(std::move(waker));
      }
    }
    // Outside the lock; a subscriber already woken will look again anyway.
    for (auto& waker : to_wake) {
      if (waker->woken.exchange(true)) continue;
      asio::post(waker->timer.get_executor(), [waker] { waker->timer.cancel(); });
    }
  }

  // The subscription waits on `executor`, which must run its handlers one at a time (a
  // worker's loop), since a send wakes it from there.
  Subscription subscribe(asio::any_io_executor executor) {
    auto waker = std::make_shared<Waker>(std::move(executor));
    std::lock_guard lock(mutex_);
    wakers_.push_back(waker);
    return Subscription(*this, std::move(waker), head_);
  }

  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;

    // The next message, a lag notice, or TimedOut when `idle` passed without a message.
    Task<Received> receive(std::chrono::steady_clock::duration idle) {
      const auto deadline = std::chrono::steady_clock::now() + idle;
      for (;;) {
        // Cleared before looking, so a message sent after the look wakes the wait below.
        waker_->woken.store(false);
        if (auto ready = take()) co_return std::move(*ready);
        waker_->timer.expires_at(deadline);
        auto [cancelled] = co_await waker_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
        if (!cancelled) {
          if (auto ready = take()) co_return std::move(*ready);
          co_return TimedOut{};
        }
      }
    }

   private:
    friend class Broadcast;
    Subscription(Broadcast& channel, std::shared_ptr<Waker> waker, std::uint64_t next)
        : channel_(&channel), waker_(std::move(waker)), next_(next) {}

    std::optional<Received> take() {
      std::lock_guard lock(channel_->mutex_);
      const std::uint64_t head = channel_->head_;
      if (next_ == head) return std::nullopt;
      const std::uint64_t oldest = head > channel_->ring_.size() ? head - channel_->ring_.size() : 0;
      if (next_ < oldest) {
        const std::uint64_t skipped = oldest - next_;
        next_ = oldest;
        return Received(Lagged{skipped});
      }
      Message message = channel_->ring_[next_ & (channel_->ring_.size() - 1)];
      ++next_;
      return Received(std::move(message));
    }

    Broadcast* channel_;
    std::shared_ptr<Waker> waker_;
    std::uint64_t next_;
  };

 private:
  std::mutex mutex_;
  std::vector<Message> ring_;
  std::uint64_t head_ = 0;  // sequence number of the next message
  std::vector<std::weak_ptr<Waker>> wakers_;
};

}  // namespace corvane::runtime
