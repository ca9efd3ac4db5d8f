#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "redis/resp.hpp"
#include "result.hpp"

namespace corvane::redis {

// The request queue and reply matching of one link, without a socket: commands are written
// in the order they arrive and each reply goes to the oldest command still waiting for one.
// `Waiter` is whatever stands for a sender (a parked coroutine on a link, a number in tests).
// It also keeps the silence clock: how long the server, owing replies, has sent nothing.
template <typename Waiter>
class Multiplexer {
 public:
  using Clock = std::chrono::steady_clock;

  // Queues `bytes`, which produce `replies` replies; the waiter gets the last of them, and
  // `begun` (if any) is for the moment the first of them begins to arrive. The first request
  // after an idle spell starts the silence clock: idle time is no silence.
  void push(Waiter waiter, std::string bytes, std::size_t replies, Clock::time_point now,
            std::function<void()> begun = {}) {
    if (waiting_.empty()) heard_ = now;
    waiting_.push_back(Entry{std::move(waiter), replies > 0 ? replies - 1 : 0, std::move(begun)});
    output_ += bytes;
  }

  bool has_output() const noexcept { return !output_.empty(); }
  // Everything queued for writing since the last call.
  std::string take_output() { return std::exchange(output_, std::string()); }

  // The waiter that `reply` completes; none for pushes (nothing subscribes) and for the
  // replies a waiter skips. A reply that no request asked for is a protocol error.
  Result<std::optional<Waiter>> on_reply(const Reply& reply) {
    if (reply.type == ReplyType::Push) return std::optional<Waiter>();
    if (waiting_.empty()) return fail("Redis protocol error: reply without a request");
    auto& front = waiting_.front();
    if (front.skip > 0) {
      --front.skip;
      return std::optional<Waiter>();
    }
    std::optional<Waiter> done(std::move(front.waiter));
    waiting_.pop_front();
    return done;
  }

  // Every waiter, oldest first; the queue and the unwritten output are dropped.
  std::vector<Waiter> fail_all() {
    std::vector<Waiter> all;
    all.reserve(waiting_.size());
    for (auto& entry : waiting_) all.push_back(std::move(entry.waiter));
    waiting_.clear();
    output_.clear();
    return all;
  }

  std::size_t waiting() const noexcept { return waiting_.size(); }

  // Bytes of the oldest owed reply have come: the call its sender left for that moment, once
  // (an empty one when it left none or it was taken already).
  std::function<void()> take_begun() {
    if (waiting_.empty()) return {};
    return std::exchange(waiting_.front().begun, {});
  }

  // Bytes came from the server: a whole reply or a piece of one still arriving.
  void heard(Clock::time_point now) noexcept { heard_ = now; }

  // When the server will have been silent for `limit` with replies owed; none while nothing
  // is owed. A large reply that keeps arriving keeps moving it, however long it takes.
  std::optional<Clock::time_point> silence_deadline(Clock::duration limit) const {
    if (waiting_.empty()) return std::nullopt;
    return heard_ + limit;
  }

 private:
  struct Entry {
    Waiter waiter;
    std::size_t skip;  // replies before the one the waiter wants
    std::function<void()> begun;
  };
  std::deque<Entry> waiting_;
  std::string output_;
  Clock::time_point heard_{};
};

}  // namespace corvane::redis
