#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include "runtime/asio.hpp"

namespace corvane::testing {

// Runs a coroutine to its end on a loop of its own and gives its value (or rethrows).
template <typename T>
T run_task(Task<T> task) {
  asio::io_context loop;
  std::optional<T> value;
  std::exception_ptr fault;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T v) {
    fault = std::move(e);
    if (!fault) value.emplace(std::move(v));
  });
  loop.run();
  if (fault) std::rethrow_exception(fault);
  return std::move(*value);
}

inline void run_task(Task<void> task) {
  asio::io_context loop;
  std::exception_ptr fault;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) { fault = std::move(e); });
  loop.run();
  if (fault) std::rethrow_exception(fault);
}

// Runs `task` on `executor` (a loop that outlives the call, such as the one the Redis pool's
// connections live on) and waits for its value.
template <typename T>
T wait_on(asio::any_io_executor executor, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto body = [](Task<T> inner, std::promise<T>& done) -> Task<void> {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(inner);
      done.set_value();
    } else {
      done.set_value(co_await std::move(inner));
    }
  };
  asio::co_spawn(executor, body(std::move(task), promise), [&](std::exception_ptr fault) {
    if (fault) promise.set_exception(fault);
  });
  return future.get();
}

}  // namespace corvane::testing
