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
    std::size_t index = 0;  // its place in its group's list, under the group's mutex
  };

  // How many subscribers a walk wakes before it lets the loop's other work in. Measured with
  // 10,000 streams at 250 messages/s, while walks could still overlap: 64 gave a pushing
  // request 24 ms at p99, 4 gave 8 ms at the same CPU; 1 and 2 let a few streams fall behind.
  static constexpr std::size_t wake_slice = 4;

  // A share of the subscribers whose executors run on one event loop. A send posts one walk
  // to each group, which wakes the group's subscribers from the loop: a fleet of streams
  // costs a message a few posts, not one post per stream. A loop run by several threads may
  // spread its subscribers over as many groups, so that their walks run side by side; the
  // workers' loops have one thread each, and one group each.
  struct Group {
    Group(asio::any_io_executor loop, const void* identity) : executor(std::move(loop)), context(identity) {}
    const asio::any_io_executor executor;  // the loop itself, beneath the subscribers' strands
    const void* const context;
    std::mutex mutex;
    std::vector<std::shared_ptr<Waker>> wakers;
    // Sends since the walk in progress began; a walk runs while it is not zero. One walk at a
    // time: walks that overlapped woke the front of the list again and again while the back
    // waited for all of them, half a second at 250 messages/s over 1,250 streams a group.
    std::atomic<std::uint64_t> sends{0};
  };

 public:
  using Message = std::shared_ptr<const T>;
  using Clock = std::chrono::steady_clock;
  class Subscription;

  // The capacity is rounded up to a power of two. A loop's subscribers are walked in
  // `groups_per_loop` groups (at least one).
  explicit Broadcast(std::size_t capacity, std::size_t groups_per_loop = 1)
      : ring_(std::bit_ceil(capacity == 0 ? 1 : capacity)),
        groups_per_loop_(std::max<std::size_t>(1, groups_per_loop)) {}

  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  std::size_t capacity() const noexcept { return ring_.size(); }

  void send(T value) {
    auto message = std::make_shared<const T>(std::move(value));
    std::vector<std::shared_ptr<Group>> to_walk;
    {
      std::lock_guard lock(mutex_);
      const std::uint64_t head = head_.load(std::memory_order_relaxed);
      ring_[head & (ring_.size() - 1)] = std::move(message);
      head_.store(head + 1);
      for (const auto& group : groups_) {
        if (group->sends.fetch_add(1) == 0) to_walk.push_back(group);
      }
    }
    for (auto& group : to_walk) {
      const auto& executor = group->executor;
      asio::post(executor, [group = std::move(group)] { walk(group); });
    }
  }

  // The subscription waits on `executor`, which runs its handlers one at a time (a strand,
  // or a loop run by one thread), since a send wakes it from there.
  Subscription subscribe(asio::any_io_executor executor) {
    auto waker = std::make_shared<Waker>(executor);
    const void* context = &asio::query(executor, asio::execution::context);
    std::lock_guard lock(mutex_);
    const auto& group = group_for(executor, context);
    {
      std::lock_guard group_lock(group->mutex);
      waker->index = group->wakers.size();
      group->wakers.push_back(waker);
    }
    return Subscription(*this, group, std::move(waker), head_.load());
  }

  class Subscription {
   public:
    Subscription(Subscription&& other) noexcept
        : channel_(std::exchange(other.channel_, nullptr)),
          group_(std::move(other.group_)),
          waker_(std::move(other.waker_)),
          next_(other.next_) {}
    Subscription& operator=(Subscription&&) = delete;
    ~Subscription() {
      if (channel_ != nullptr) channel_->unsubscribe(*group_, *waker_);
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
    Subscription(Broadcast& channel, std::shared_ptr<Group> group, std::shared_ptr<Waker> waker,
                 std::uint64_t next)
        : channel_(&channel), group_(std::move(group)), waker_(std::move(waker)), next_(next) {}

    Broadcast* channel_;
    std::shared_ptr<Group> group_;
    std::shared_ptr<Waker> waker_;
    std::uint64_t next_;  // sequence number of the next message to take
  };

 private:
  // On the group's loop: cancels the wait of every subscriber of the group that has not been
  // woken since it last looked.
  static void walk(const std::shared_ptr<Group>& group) {
    // The sends this walk answers: a subscriber that looks after this point sees them all.
    const std::uint64_t answered = group->sends.load();
    std::vector<std::shared_ptr<Waker>> to_wake;
    {
      std::lock_guard lock(group->mutex);
      for (const auto& waker : group->wakers) {
        if (!waker->woken.exchange(true)) to_wake.push_back(waker);
      }
    }
    wake(group, std::move(to_wake), 0, answered);
  }

  // Wakes a slice of the subscribers and leaves the rest to a later turn of the loop, so the
  // loop's other work (a request that pushes, say) waits for a few stream writes, not for all
  // of them. Outside the group's lock: a strand that runs at once here may subscribe or leave.
  // The last slice walks again when messages came meanwhile.
  static void wake(const std::shared_ptr<Group>& group, std::vector<std::shared_ptr<Waker>> wakers,
                   std::size_t from, std::uint64_t answered) {
    const std::size_t end = std::min(wakers.size(), from + wake_slice);
    for (std::size_t i = from; i < end; ++i) {
      const auto& executor = wakers[i]->executor;
      asio::dispatch(executor, [waker = std::move(wakers[i])] { waker->timer.cancel(); });
    }
    const auto& executor = group->executor;
    if (end == wakers.size()) {
      if (group->sends.fetch_sub(answered) != answered) asio::post(executor, [group] { walk(group); });
      return;
    }
    asio::post(executor, [group, wakers = std::move(wakers), end, answered]() mutable {
      wake(group, std::move(wakers), end, answered);
    });
  }

  // Under `mutex_`: a new group while the loop has fewer than its share, else its smallest.
  const std::shared_ptr<Group>& group_for(const asio::any_io_executor& executor, const void* context) {
    const std::shared_ptr<Group>* smallest = nullptr;
    std::size_t on_loop = 0;
    for (const auto& group : groups_) {
      if (group->context != context) continue;
      ++on_loop;
      if (smallest == nullptr || group->wakers.size() < (*smallest)->wakers.size()) smallest = &group;
    }
    if (on_loop < groups_per_loop_) {
      return groups_.emplace_back(std::make_shared<Group>(loop_executor(executor), context));
    }
    return *smallest;
  }

  void unsubscribe(Group& group, Waker& waker) {
    std::lock_guard lock(mutex_);
    std::lock_guard group_lock(group.mutex);
    auto& wakers = group.wakers;
    wakers[waker.index] = std::move(wakers.back());
    wakers[waker.index]->index = waker.index;
    wakers.pop_back();
    if (wakers.empty()) std::erase_if(groups_, [&](const auto& g) { return g.get() == &group; });
  }

  std::mutex mutex_;
  std::vector<Message> ring_;
  std::atomic<std::uint64_t> head_{0};  // sequence number of the next message sent
  const std::size_t groups_per_loop_;
  // Every group's subscriber list changes under `mutex_` as well as its own, so its size
  // may be read under either.
  std::vector<std::shared_ptr<Group>> groups_;
};

}  // namespace corvane::runtime
