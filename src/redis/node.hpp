#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "redis/link.hpp"

namespace corvane::redis {

// When a single-node connection tries again: the first retry after the base delay, each later
// one after the previous delay times the factor, capped; every wait adds a random extra of up to
// the delay itself.
struct RetrySchedule {
  std::chrono::milliseconds base{1000};
  std::uint32_t factor = 100;
  std::chrono::milliseconds cap{60000};
  // How fast the waits run: 1 in service; tests run the same schedule faster to pin it.
  double clock_rate = 1.0;

  // The wait before retry number `retry` (0 for the first), with `random` in [0, 1).
  std::chrono::milliseconds delay(std::uint32_t retry, double random) const;
  // The same wait as the clock of `clock_rate` runs it.
  std::chrono::microseconds real_delay(std::uint32_t retry, double random) const;
};

// A reconnecting connection to one server. The command that meets a broken link fails with the
// link's error and starts a reconnection; commands sent meanwhile wait for it.
class NodeManager : public std::enable_shared_from_this<NodeManager> {
 public:
  // Opens the first link, retrying without end while the server cannot be reached; fails at once
  // when the server rejects the set-up.
  static Task<Result<std::shared_ptr<NodeManager>>> connect(LinkSettings settings,
                                                            RetrySchedule schedule = {});

  NodeManager(asio::any_io_executor executor, LinkSettings settings, RetrySchedule schedule,
              std::shared_ptr<Link> link);
  ~NodeManager();

  // See Link::send.
  Task<Result<Reply>> send(std::string bytes, std::function<void()> begun = {});

 private:
  enum class State : std::uint8_t { Connected, Reconnecting, Rejected };

  static Task<Result<std::shared_ptr<Link>>> open_with_retries(LinkSettings settings, RetrySchedule schedule);
  void start_reconnect();
  void wait_for_reconnect(runtime::Parked<std::optional<Error>> parked);
  Task<void> reconnect();

  asio::any_io_executor executor_;
  LinkSettings settings_;
  RetrySchedule schedule_;
  std::mutex mutex_;
  State state_ = State::Connected;
  std::shared_ptr<Link> link_;
  std::optional<Error> rejection_;
  std::vector<runtime::Parked<std::optional<Error>>> waiting_;
};

}  // namespace corvane::redis
