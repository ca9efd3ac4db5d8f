#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <optional>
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

}  // namespace corvane::testing
