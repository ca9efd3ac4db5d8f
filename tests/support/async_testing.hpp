#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "log.hpp"
#include "run_task.hpp"
#include "runtime/keyed_mutex.hpp"
#include "runtime/seam.hpp"

// Running coroutines of the library from a test (run_task.hpp), and reading what it writes to
// standard output (the log).
namespace corvane::testing {

// Runs `body(loop)` on a loop of its own, driven by the calling thread for up to ten seconds,
// for tests whose tasks must stay beside the ones the body starts: whatever is still queued
// on the loop goes with it. The body must end within the time.
template <typename F>
void run_on_own_loop(F body) {
  asio::io_context loop;
  bool done = false;
  asio::co_spawn(
      loop,
      [&]() -> Task<> {
        co_await body(loop);
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  loop.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done);
}

// Suspends the calling task for `time`.
inline Task<void> pause(std::chrono::milliseconds time) {
  asio::steady_timer timer(co_await asio::this_coro::executor, time);
  co_await timer.async_wait(asio::use_awaitable);
}

// Lets the loop run what else is ready before the calling task goes on.
inline Task<void> yield() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// While it lives, the first `held` tasks that pass `seam` wait there until `let_go`, and every
// task that passes is counted, so a test can put the other side of a race at a known place.
class SeamStop {
 public:
  SeamStop(runtime::Seam& seam, int held) : seam_(seam), state_(std::make_shared<State>(held)) {
    state_->closed = run(state_->gate.lock());
    seam_.stop_with([state = state_] { return arrive(state); });
  }
  ~SeamStop() {
    seam_.stop_with({});
    let_go();
  }
  SeamStop(const SeamStop&) = delete;
  SeamStop& operator=(const SeamStop&) = delete;

  // Whether `count` tasks have reached the seam, waiting for them up to `limit`.
  bool reached(int count, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(state_->mutex);
    return state_->arrived_changed.wait_for(lock, limit, [&] { return state_->arrived >= count; });
  }

  // The held tasks go on, and later ones no longer stop.
  void let_go() { state_->closed.release(); }

 private:
  struct State {
    explicit State(int to_hold) : held(to_hold) {}
    std::mutex mutex;
    std::condition_variable arrived_changed;
    int arrived = 0;
    const int held;
    runtime::AsyncMutex gate;  // held by the test until it lets go
    runtime::AsyncMutex::Guard closed;
  };

  static Task<void> arrive(std::shared_ptr<State> state) {
    bool stop = false;
    {
      std::lock_guard lock(state->mutex);
      stop = state->arrived++ < state->held;
    }
    state->arrived_changed.notify_all();
    if (!stop) co_return;
    auto passed = co_await state->gate.lock();
  }

  runtime::Seam& seam_;
  std::shared_ptr<State> state_;
};

// Installs the log sink at DEBUG without colours, for tests that check log lines.
class DebugLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("CVN_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    log::init_logging();
  }
};

// Redirects standard output into a file until `text` is called.
class StdoutCapture {
 public:
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), 1);
  }
  ~StdoutCapture() {
    restore();
    if (file_ != nullptr) std::fclose(file_);
  }
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

  // The captured log lines without their leading "YYYY-MM-DD HH:MM:SS.mmm " time stamps.
  std::string log_without_times() {
    static const std::regex stamp(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} )");
    return std::regex_replace(text(), stamp, "$1");
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }

  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace corvane::testing
