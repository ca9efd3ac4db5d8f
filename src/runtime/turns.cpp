/*
 * Hands a fixed number of turns to coroutines, with all bookkeeping under one mutex. A task that
 * cannot take a turn at once is parked in line; when a turn comes back or a work leaves its loop,
 * the line is searched again under the same lock. Turns are booked before their waiters are
 * resumed, so a resumed task only wraps what it already owns.
 */
#include "runtime/turns.hpp"

#include <algorithm>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <iterator>

namespace corvane::runtime {

Task<Turns::Turn> Turns::take(const Requester* requester) {
  const void* loop = &asio::query(co_await asio::this_coro::executor, asio::execution::context);
  {
    std::lock_guard lock(state_);
    // Every waiter that could take a turn has one already, so taking one overtakes nobody.
    if (can_take(loop)) {
      take_now(loop);
      co_return Turn(this, loop);
    }
  }
  const bool granted = co_await park_for(
      requester,
      [&](const void* key, Parked<bool> parked) {
        enqueue(Waiter{loop, key, requester, std::move(parked)});
      },
      [this](const void* key) { withdraw(key); });
  co_return granted ? Turn(this, loop) : Turn();
}

bool Turns::can_take(const void* loop) const {
  return available_ > 0 && std::ranges::find(loops_, loop, &Loop::loop) == loops_.end();
}

void Turns::take_now(const void* loop) {
  --available_;
  add_work(loop);
}

void Turns::add_work(const void* loop) {
  auto found = std::ranges::find(loops_, loop, &Loop::loop);
  if (found == loops_.end()) {
    loops_.push_back(Loop{loop, 1});
  } else {
    // Two works meet here when one left its loop for a long step, another took a turn there, and
    // the first came back: works is 2, and the loop stays closed until both are gone.
    ++found->works;
  }
}

void Turns::remove_work(const void* loop) {
  auto found = std::ranges::find(loops_, loop, &Loop::loop);
  if (found != loops_.end() && --found->works == 0) loops_.erase(found);
}

std::list<Turns::Waiter> Turns::grant() {
  std::list<Waiter> granted;
  for (auto it = waiters_.begin(); it != waiters_.end() && available_ > 0;) {
    // Taken before the splice, which moves the node into the other list. With two turns and
    // waiters on loops A, A, B, the first and third are granted.
    const auto next = std::next(it);
    if (can_take(it->loop)) {
      take_now(it->loop);
      granted.splice(granted.end(), waiters_, it);
    }
    it = next;
  }
  return granted;
}

void Turns::enqueue(Waiter waiter) {
  bool granted = false;
  {
    std::lock_guard lock(state_);
    // The requester may have left, and a turn come back, between the first look and now.
    if (waiter.requester == nullptr || !waiter.requester->gone()) {
      granted = can_take(waiter.loop);
      if (!granted) {
        waiters_.push_back(std::move(waiter));
        return;
      }
      // A requester already gone may have had its withdraw run and find nothing, so queueing its
      // waiter could strand it.
      take_now(waiter.loop);
    }
  }
  resume(std::move(waiter.parked), granted);
}

void Turns::withdraw(const void* key) {
  std::list<Waiter> ended;
  {
    std::lock_guard lock(state_);
    auto found = std::ranges::find(waiters_, key, &Waiter::key);
    // Already granted or not yet queued: resuming here too would complete the handler twice.
    if (found == waiters_.end()) return;
    ended.splice(ended.end(), waiters_, found);
  }
  resume(std::move(ended.front().parked), false);
}

void Turns::give_back(const void* loop, bool on_loop) noexcept {
  std::list<Waiter> granted;
  {
    std::lock_guard lock(state_);
    ++available_;
    // After leave the work is no longer counted, and removing it again could strike out another's.
    if (on_loop) remove_work(loop);
    granted = grant();
  }
  // Posted, not called, so the work giving back finishes its step first.
  for (auto& waiter : granted) resume(std::move(waiter.parked), true);
}

void Turns::leave(const void* loop) noexcept {
  std::list<Waiter> granted;
  {
    std::lock_guard lock(state_);
    remove_work(loop);
    granted = grant();
  }
  for (auto& waiter : granted) resume(std::move(waiter.parked), true);
}

void Turns::enter(const void* loop) noexcept {
  std::lock_guard lock(state_);
  add_work(loop);
}

}  // namespace corvane::runtime
