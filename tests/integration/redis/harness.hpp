#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "process.hpp"
#include "runtime/asio.hpp"
#include "test_servers.hpp"

// Shared by the Redis end-to-end tests: one runtime for the whole test process (the pool's
// connections live as long as it), bounded runs of coroutines and private redis-server processes.
// ASSERT_* returns, which a coroutine cannot: this fails the test and leaves the coroutine.
#define CO_ASSERT(condition)                       \
  if (!(condition)) {                              \
    ADD_FAILURE() << "Expected true: " #condition; \
    co_return;                                     \
  }

namespace corvane::redis::testing {

using namespace std::chrono_literals;

inline asio::io_context& runtime() {
  struct Runtime {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  };
  // Never destroyed: REDIS_POOL's connections are bound to it until the process ends.
  static Runtime* shared = [] {
    auto* r = new Runtime();
    for (int i = 0; i < 4; ++i) std::thread([r] { r->context.run(); }).detach();
    return r;
  }();
  return shared->context;
}

// Runs `task` on the runtime. A run that outlasts `limit` is a hang: the process stops with a
// message instead of letting the test wait for ever.
template <typename T>
T run(Task<T> task, std::chrono::seconds limit = 30s) {
  std::promise<T> done;
  auto future = done.get_future();
  asio::co_spawn(runtime(), std::move(task), [&done](std::exception_ptr error, auto... value) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(std::move(value)...);
    }
  });
  if (future.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "a Redis test did not finish within %lld s\n",
                 static_cast<long long>(limit.count()));
    std::abort();
  }
  return future.get();
}

// Starts `task` on the runtime; the future gets its result.
template <typename T>
std::future<T> start(Task<T> task) {
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  asio::co_spawn(
      runtime(),
      [](Task<T> inner, std::shared_ptr<std::promise<T>> done) -> Task<void> {
        done->set_value(co_await std::move(inner));
      }(std::move(task), promise),
      asio::detached);
  return future;
}

// Waits for `task`; one that hangs fails the test instead of the run.
template <typename T>
T finish(Task<T> task) {
  auto future = start(std::move(task));
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << "a Redis call did not end within 30 s";
    std::abort();
  }
  return future.get();
}

// A server process stopped with SIGSTOP, as a host that hangs: its system still accepts
// connections and bytes, the server answers nothing. It gets SIGCONT however the test ends.
class Frozen {
 public:
  explicit Frozen(pid_t pid) : pid_(pid) {
    ::kill(pid_, SIGSTOP);
    // The signal takes effect when the process is next scheduled; a command sent before that
    // could still be answered.
    for (int i = 0; i < 500 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
  }
  ~Frozen() { thaw(); }
  Frozen(const Frozen&) = delete;
  Frozen& operator=(const Frozen&) = delete;

  void thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = 0;
  }
  bool stopped() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the command name, which is in parentheses and may hold anything.
    auto name_end = stat.rfind(')');
    return name_end != std::string::npos && stat.compare(name_end, 3, ") T") == 0;
  }

 private:
  pid_t pid_;
};

inline Task<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

using corvane::testing::free_port;

// A redis-server of the test's own, on a free loopback port.
class RedisProcess {
 public:
  explicit RedisProcess(std::vector<std::string> extra = {})
      : port_(free_port()),
        dir_(std::filesystem::temp_directory_path() / corvane::testing::unique_name("corvane-redis")),
        extra_(std::move(extra)) {
    std::filesystem::create_directories(dir_);
  }
  ~RedisProcess() {
    kill();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string uri(const std::string& query = "") const {
    return "redis://127.0.0.1:" + std::to_string(port_) + query;
  }

  // A restart keeps the port. On the first start, a port that another process took after it
  // was found free (tests run many at once) is given up for another.
  void start() {
    for (int attempt = 0;; ++attempt) {
      if (launch()) {
        started_ = true;
        return;
      }
      if (started_ || attempt == 2) break;
      kill();
      port_ = free_port();
    }
    FAIL() << "redis-server on port " << port_ << " did not start";
  }

  pid_t pid() const {
    std::ifstream in(dir_ / "pid");
    pid_t p = 0;
    in >> p;
    return p;
  }

  void kill() {
    auto p = pid();
    if (p <= 0) return;
    ::kill(p, SIGKILL);
    // The daemon's parent may never reap it, so its end shows as the port being free.
    std::filesystem::remove(dir_ / "pid");
    for (int i = 0; i < 100 && accepts(); ++i) std::this_thread::sleep_for(20ms);
  }

 private:
  bool launch() {
    std::string command = "redis-server --port " + std::to_string(port_) +
                          " --bind 127.0.0.1 --save '' --appendonly no --daemonize yes --dir " +
                          dir_.string() + " --pidfile " + (dir_ / "pid").string() + " --logfile " +
                          (dir_ / "log").string();
    for (const auto& e : extra_) command += " " + e;
    if (std::system((command + " >/dev/null").c_str()) != 0) {
      ADD_FAILURE() << command;
      return false;
    }
    for (int i = 0; i < 100; ++i) {
      if (pid() > 0 && accepts()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  bool accepts() const {
    asio::io_context context;
    asio::ip::tcp::socket socket(context);
    boost::system::error_code ec;
    socket.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
    return !ec;
  }

  std::uint16_t port_;
  std::filesystem::path dir_;
  std::vector<std::string> extra_;
  bool started_ = false;
};

}  // namespace corvane::redis::testing
