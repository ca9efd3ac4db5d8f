#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "runtime/asio.hpp"
#include "runtime/workers.hpp"

namespace corvane::runtime {

// A bounded fan-out channel: every subscriber receives every message sent after it
// subscribed; one that falls more than `capacity` messages behind loses the oldest and is
// told how many. Senders never wait. Each message is stored once and shared read-only by
// every subscriber.
template <typename T>
class Broadcast {
  // A subscriber's one timer: it waits for the subscriber's deadline and is cancelled, on
  // the subscriber's own executor, when a message comes. `woken` lets one message per wait
  // cancel it.
  struct Waker {
    explicit Waker(const asio::any_io_executor& own) : executor(own), timer(own) {}
    // The timer's own executor, kept apart because g++ 12 at -O3 warns (array bounds) where a
    // walk copies it out of the timer.
    const asio::any_io_executor executor;
    asio::steady_timer timer;
    std::atomic<bool> woken{false};
    std::size_t index = 0;  // its place in its loop's list, under the loop's mutex
  };

  // How many subscribers a walk wakes before it lets the loop's other work in. Measured with
  // 10,000 streams at 250 messages/s, while walks could still overlap: 64 gave a pushing
  // request 24 ms at p99, 4 gave 8 ms at the same CPU; 1 and 2 let a few streams fall behind.
  static constexpr std::size_t wake_slice = 4;

  // The subscribers whose executors run on one event loop. A send posts one walk to each
  // loop, which wakes that loop's subscribers from its own thread: a fleet of streams costs
  // a message a few posts, not one post per stream.
  struct Loop {
    Loop(asio::any_io_executor loop, const void* identity) : executor(std::move(loop)), context(identity) {}
    const asio::any_io_executor executor;  // the loop itself, beneath the subscribers' strands
    const void* const context;
    std::mutex mutex;
    std::vector<std::shared_ptr<Waker>> wakers;
    // Sends since the walk in progress began; a walk runs while it is not zero. One walk at a
    // time: walks that overlapped woke the front of the list again and again while the back
    // waited for all of them, half a second at 250 messages/s over 1,250 streams a loop.
    std::atomic<std::uint64_t> sends{0};
  };

 public:
  using Message = std::shared_ptr<const T>;
  using Clock = std::chrono::steady_clock;
  class Subscription;

  // The capacity is rounded up to a power of two.
  explicit Broadcast(std::size_t capacity) : ring_(std::bit_ceil(capacity == 0 ? 1 : capacity)) {}

  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  std::size_t capacity() const noexcept { return ring_.size(); }

  void send(T value) {
    auto message = std::make_shared<const T>(std::move(value));
    std::vector<std::shared_ptr<Loop>> to_walk;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t head = head_.load(std::memory_order_relaxed);
      ring_[head & (ring_.size() - 1)] = std::move(message);
      head_.store(head + 1);
      for (const auto& loop : loops_) {
        if (loop->sends.fetch_add(1) == 0) to_walk.push_back(loop);
      }
    }
    for (auto& loop : to_walk) {
      const auto& executor = loop->executor;
      asio::post(executor, [loop = std::move(loop)] { walk(loop); });
    }
  }

  // The subscription waits on `executor`, which runs its handlers one at a time (a strand,
  // or a loop run by one thread), since a send wakes it from there.
  Subscription subscribe(asio::any_io_executor executor) {
    auto waker = std::make_shared<Waker>(executor);
    const void* context = &asio::query(executor, asio::execution::context);
    std::lock_guard lock(mutex_);
    auto found =
        std::find_if(loops_.begin(), loops_.end(), [&](const auto& l) { return l->context == context; });
    if (found == loops_.end()) {
      found = loops_.insert(loops_.end(), std::make_shared<Loop>(loop_executor(executor), context));
    }
    {
      std::lock_guard loop_lock((*found)->mutex);
      waker->index = (*found)->wakers.size();
      (*found)->wakers.push_back(waker);
    }
    return Subscription(*this, *found, std::move(waker), head_.load());
  }

  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept
        : channel_(std::exchange(other.channel_, nullptr)),
          loop_(std::move(other.loop_)),
          waker_(std::move(other.waker_)),
          next_(other.next_) {}
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() {
      if (channel_ != nullptr) channel_->unsubscribe(*loop_, *waker_);
    }

    // Appends every message not taken yet to `out`, oldest first. Returns how many were
    // lost for falling more than the capacity behind: those before the oldest still held.
    std::uint64_t take(std::vector<Message>& out) {
      std::lock_guard lock(channel_->mutex_);
      const auto& ring = channel_->ring_;
      const std::uint64_t head = channel_->head_.load(std::memory_order_relaxed);
      std::uint64_t lost = 0;
      if (head - next_ > ring.size()) {
        lost = head - ring.size() - next_;
        next_ = head - ring.size();
      }
      for (; next_ != head; ++next_) out.push_back(ring[next_ & (ring.size() - 1)]);
      return lost;
    }

    // Waits until a message may have come, `deadline` passed or `interrupt` was called;
    // returns at once when a message is there to take.
    Task<void> wait_until(Clock::time_point deadline) {
      // Cleared before looking, so a message sent after the look cancels the wait below.
      waker_->woken.store(false);
      if (next_ != channel_->head_.load()) co_return;
      waker_->timer.expires_at(deadline);
      co_await waker_->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

    // Ends a wait in progress; called on the subscription's executor.
    void interrupt() { waker_->timer.cancel(); }

   private:
    friend class Broadcast;
    Subscription(Broadcast& channel, std::shared_ptr<Loop> loop, std::shared_ptr<Waker> waker,
                 std::uint64_t next)
        : channel_(&channel), loop_(std::move(loop)), waker_(std::move(waker)), next_(next) {}

    Broadcast* channel_;
    std::shared_ptr<Loop> loop_;
    std::shared_ptr<Waker> waker_;
    std::uint64_t next_;  // sequence number of the next message to take
  };

 private:
  // On the loop's own thread: cancels the wait of every subscriber there that has not been
  // woken since it last looked.
  static void walk(const std::shared_ptr<Loop>& loop) {
    // The sends this walk answers: a subscriber that looks after this point sees them all.
    const std::uint64_t answered = loop->sends.load();
    std::vector<std::shared_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(loop->mutex);
      for (const auto& waker : loop->wakers) {
        if (!waker->woken.exchange(true)) to_wake.push_back(waker);
      }
    }
    wake(loop, std::move(to_wake), 0, answered);
  }

  // Wakes a slice of the subscribers and leaves the rest to a later turn of the loop, so the
  // loop's other work (a request that pushes, say) waits for a few stream writes, not for all
  // of them. Outside the loop's lock: a strand that runs at once here may subscribe or leave.
  // The last slice walks again when messages came meanwhile.
  static void wake(const std::shared_ptr<Loop>& loop, std::vector<std::shared_ptr<Waker>> wakers,
                   std::size_t from, std::uint64_t answered) {
    const std::size_t end = std::min(wakers.size(), from + wake_slice);
    for (std::size_t i = from; i < end; ++i) {
      const auto& executor = wakers[i]->executor;
      asio::dispatch(executor, [waker = std::move(wakers[i])] { waker->timer.cancel(); });
    }
    const auto& executor = loop->executor;
    if (end == wakers.size()) {
      if (loop->sends.fetch_sub(answered) != answered) asio::post(executor, [loop] { walk(loop); });
      return;
    }
    asio::post(executor, [loop, wakers = std::move(wakers), end, answered]() mutable {
      wake(loop, std::move(wakers), end, answered);
    });
  }

  void unsubscribe(Loop& loop, Waker& waker) {
    std::lock_guard lock(mutex_);
    std::lock_guard loop_lock(loop.mutex);
    auto& wakers = loop.wakers;
    wakers[waker.index] = std::move(wakers.back());
    wakers[waker.index]->index = waker.index;
    wakers.pop_back();
    if (wakers.empty()) std::erase_if(loops_, [&](const auto& l) { return l.get() == &loop; });
  }

  std::mutex mutex_;
  std::vector<Message> ring_;
  std::atomic<std::uint64_t> head_{0};  // sequence number of the next message sent
  std::vector<std::shared_ptr<Loop>> loops_;
};

}  // namespace corvane::runtime
