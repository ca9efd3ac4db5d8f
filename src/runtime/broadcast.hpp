#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <bit>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include "runtime/asio.hpp"

namespace corvane::runtime {

// A bounded fan-out channel: every subscriber receives every message sent after it
// subscribed; one that falls more than `capacity` messages behind skips the lost ones and
// is told how many. Senders never wait. Each message is stored once and shared.
template <typename T>
class Broadcast {
  using Waker = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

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
    // Outside the lock: a full signal already means "look again", so a failed try is fine.
    for (auto& waker : to_wake) waker->try_send(boost::system::error_code{});
  }

  // Must be called from within a coroutine's executor context; the subscription waits on it.
  Subscription subscribe(asio::any_io_executor executor) {
    auto waker = std::make_shared<Waker>(executor, 1);
    std::lock_guard lock(mutex_);
    wakers_.push_back(waker);
    return Subscription(*this, std::move(waker), head_);
  }

  class Subscription {
   public:
    Subscription(Subscription&&) noexcept = default;

    // The next message, a lag notice, or TimedOut when `idle` passed without a message.
    Task<Received> receive(std::chrono::steady_clock::duration idle) {
      using namespace asio::experimental::awaitable_operators;
      asio::steady_timer timer(co_await asio::this_coro::executor);
      timer.expires_after(idle);
      for (;;) {
        if (auto ready = take()) co_return std::move(*ready);
        auto woken = co_await (waker_->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
        if (woken.index() == 1) {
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
