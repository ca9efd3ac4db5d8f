/*
 * Keeps a connection to one Redis server usable across breaks. When a send fails on the current
 * link, the state turns to Reconnecting, a coroutine opens a new link with growing, randomly
 * stretched waits, and later sends park until it ends. The outcome is either a new link, on which
 * the parked sends go on, or a rejection, which they return. One mutex guards the state, the link,
 * the rejection and the parked senders together.
 */
#include "redis/node.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <random>

#include "runtime/workers.hpp"

namespace corvane::redis {
namespace {

double random_fraction() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(engine);
}

}  // namespace

// With the defaults retry 0 waits 1000 ms, and retry 1 would wait 100000 ms but is capped at
// 60000; a random of 0.5 makes these 1500 and 90000, so the extra may pass the cap.
std::chrono::milliseconds RetrySchedule::delay(std::uint32_t retry, double random) const {
  auto wait = base;
  for (std::uint32_t i = 0; i < retry && wait < cap; ++i) wait = std::min(wait * factor, cap);
  return wait +
         std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(wait.count()) * random));
}

std::chrono::microseconds RetrySchedule::real_delay(std::uint32_t retry, double random) const {
  // Worked out in floating-point microseconds, so a fast clock_rate keeps a wait that whole
  // milliseconds would cut to 0: 1000 ms at rate 4000 is 250 microseconds.
  return std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::duration<double, std::micro>(delay(retry, random)) / clock_rate);
}

NodeManager::NodeManager(asio::any_io_executor executor, LinkSettings settings, RetrySchedule schedule,
                         std::shared_ptr<Link> link)
    : executor_(std::move(executor)),
      settings_(std::move(settings)),
      schedule_(schedule),
      link_(std::move(link)) {}

NodeManager::~NodeManager() {
  // Dropping the pointer would not end the link, since its reader holds it too.
  if (link_) link_->close();
}

Task<Result<std::shared_ptr<NodeManager>>> NodeManager::connect(LinkSettings settings,
                                                                RetrySchedule schedule) {
  auto executor = co_await asio::this_coro::executor;
  auto link = co_await open_with_retries(settings, schedule);
  if (!link) co_return std::move(link).failure();
  // Reconnecting runs on a strand of its own, never behind the connection that opened the link.
  co_return std::make_shared<NodeManager>(asio::make_strand(runtime::loop_executor(executor)),
                                          std::move(settings), schedule, std::move(*link));
}

Task<Result<std::shared_ptr<Link>>> NodeManager::open_with_retries(LinkSettings settings,
                                                                   RetrySchedule schedule) {
  auto executor = co_await asio::this_coro::executor;
  // The count stops at 64 so that it never wraps round to 0 and the short first delay.
  for (std::uint32_t retry = 0;; retry = std::min(retry + 1, 64u)) {
    auto link = co_await Link::open(settings);
    // Without a descriptor the borrower fails now, as a store error, instead of waiting a
    // minute or two for the next try.
    if (link || link.error().kind() == Errc::setup_rejected ||
        link.error().kind() == Errc::out_of_descriptors)
      co_return link;
    asio::steady_timer timer(executor, schedule.real_delay(retry, random_fraction()));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

Task<Result<Reply>> NodeManager::send(std::string bytes, std::function<void()> begun) {
  for (;;) {
    std::shared_ptr<Link> link;
    {
      std::lock_guard lock(mutex_);
      if (state_ == State::Connected) {
        link = link_;
      } else if (state_ == State::Rejected) {
        // A rejection is not final: the next command starts a new attempt and waits below for its
        // outcome.
        start_reconnect();
      }
    }
    if (!link) {
      // The caller's RedisConn keeps this manager alive. g++ 12 destroys lambda captures of a
      // co_await operand twice, so the lambda owns nothing.
      auto rejection = co_await runtime::park<std::optional<Error>>(
          [this](auto parked) { wait_for_reconnect(std::move(parked)); });
      if (rejection) co_return fail(std::move(*rejection));
      continue;
    }
    auto reply = co_await link->send(std::move(bytes), 1, std::move(begun));
    if (!reply) {
      std::lock_guard lock(mutex_);
      // Commands that fail together on one link start a single reconnection, and a late failure
      // from an old link leaves its replacement alone. The failed command is not sent again; the
      // server may already have run it.
      if (state_ == State::Connected && link_ == link) start_reconnect();
    }
    co_return reply;
  }
}

void NodeManager::wait_for_reconnect(runtime::Parked<std::optional<Error>> parked) {
  std::unique_lock lock(mutex_);
  switch (state_) {
    case State::Reconnecting:
      waiting_.push_back(std::move(parked));
      return;
    case State::Connected:
      // The reconnection ended between send's look at the state and this lock; parked now, the
      // sender would have nobody to wake it.
      lock.unlock();
      runtime::resume(std::move(parked), std::optional<Error>());
      return;
    case State::Rejected: {
      auto error = rejection_;
      lock.unlock();
      runtime::resume(std::move(parked), std::move(error));
      return;
    }
  }
}

// Called with the mutex held.
void NodeManager::start_reconnect() {
  state_ = State::Reconnecting;
  runtime::spawn(executor_, [](std::shared_ptr<NodeManager> self) -> Task<void> {
    co_await self->reconnect();
  }(shared_from_this()));
}

Task<void> NodeManager::reconnect() {
  auto link = co_await open_with_retries(settings_, schedule_);
  std::optional<Error> rejection;
  if (!link) rejection = link.error();
  std::vector<runtime::Parked<std::optional<Error>>> waiting;
  {
    // State and waiting list change under one lock, so a sender is either in the list swapped out
    // here or sees the new state.
    std::lock_guard lock(mutex_);
    if (link) {
      link_ = std::move(*link);
      state_ = State::Connected;
      rejection_.reset();
    } else {
      state_ = State::Rejected;
      rejection_ = rejection;
    }
    waiting.swap(waiting_);
  }
  for (auto& parked : waiting) runtime::resume(std::move(parked), rejection);
}

}  // namespace corvane::redis
