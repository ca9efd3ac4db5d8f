#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "runtime/asio.hpp"

namespace corvane::runtime {

// A point inside a change where a test can stop the task that makes it, so that a second
// change lands at a known place beside it and a race is certain rather than likely. Nothing
// stops there in the service: passing costs one atomic load.
class Seam {
 public:
  using Stop = std::function<Task<void>()>;

  Seam() = default;
  Seam(const Seam&) = delete;
  Seam& operator=(const Seam&) = delete;

  // For tests: from now on every task that passes awaits `stop`; an empty one ends that.
  void stop_with(Stop stop) {
    std::lock_guard lock(mutex_);
    armed_.store(static_cast<bool>(stop), std::memory_order_release);
    stop_ = std::move(stop);
  }

  Task<void> pass() {
    if (!armed_.load(std::memory_order_acquire)) co_return;
    Stop stop;
    {
      std::lock_guard lock(mutex_);
      stop = stop_;
    }
    if (stop) co_await stop();
  }

 private:
  std::atomic<bool> armed_{false};
  std::mutex mutex_;
  Stop stop_;
};

}  // namespace corvane::runtime
