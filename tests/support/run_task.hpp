#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "runtime/asio.hpp"

// The one way tests and benchmarks run a coroutine of the library to its end: its value, or
// its exception rethrown; a task still running after `limit` throws instead of hanging.
namespace corvane::testing {

// One loop for the whole program: process-wide cells keep clients whose sockets and timers
// belong to it, so it must outlive every test. It never runs out of work, so it never stops:
// a task that finishes on another thread gives back the work it held here after it has handed
// its result over, and a loop that ran out of work then would stop while a later `run` waits
// on it, with the result queued where nobody runs it.
inline asio::io_context& test_loop() {
  struct Loop {
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> busy{context.get_executor()};
  };
  static auto* loop = new Loop();
  return loop->context;
}

namespace detail {

template <typename T>
using Outcome = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// co_spawn's future wants a default-constructible value, which Result is not.
template <typename T>
Task<std::optional<Outcome<T>>> as_optional(Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    co_return std::monostate();
  } else {
    co_return co_await std::move(task);
  }
}

template <typename T>
T take(std::future<std::optional<Outcome<T>>>& future) {
  if constexpr (std::is_void_v<T>) {
    future.get();
  } else {
    return std::move(*future.get());
  }
}

}  // namespace detail

// Runs `task` on the test loop, driving the loop from the calling thread.
template <typename T>
T run(Task<T> task, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto& loop = test_loop();
  auto future = asio::co_spawn(loop, detail::as_optional(std::move(task)), asio::use_future);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the task did not end in time");
    loop.run_one_for(std::chrono::milliseconds(50));
  }
  return detail::take<T>(future);
}

// Runs `task` on `executor`, a loop that other threads drive (such as a worker of the runtime,
// where the Redis pool's connections live), and waits for it.
template <typename T>
T run_on(asio::any_io_executor executor, Task<T> task,
         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto future = asio::co_spawn(executor, detail::as_optional(std::move(task)), asio::use_future);
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error("the task did not end in time");
  return detail::take<T>(future);
}

}  // namespace corvane::testing
