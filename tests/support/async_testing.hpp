#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>

#include "log.hpp"
#include "runtime/asio.hpp"

// Running coroutines of the library from a test, and reading what it writes to standard
// output (the log).
namespace corvane::testing {

// One loop for the whole test program: process-wide cells keep clients whose sockets and
// timers belong to it, so it must outlive every test.
inline asio::io_context& test_loop() {
  static auto* loop = new asio::io_context();
  return *loop;
}

// Runs `task` on the test loop until it ends; a task still running after `limit` fails
// the test.
template <typename T>
T run(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto& loop = test_loop();
  loop.restart();
  auto wrapped = [](Task<T> inner) -> Task<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      co_return true;
    } else {
      co_return co_await std::move(inner);
    }
  };
  auto future = asio::co_spawn(loop, wrapped(std::move(task)), asio::use_future);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the task did not end in time");
    loop.run_one_for(std::chrono::milliseconds(50));
  }
  if constexpr (std::is_void_v<T>) {
    future.get();
  } else {
    return std::move(*future.get());
  }
}

// Redirects standard output into a file until `text` is called.
// Installs the log sink at DEBUG without colours, for tests that check log lines.
class DebugLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("CVN_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    log::init_logging();
  }
};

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
