#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <utility>

#include "runtime/asio.hpp"

namespace corvane::runtime {

// A coroutine parked in a data structure until another task hands it its result.
template <typename... Args>
struct Parked {
  asio::any_completion_handler<void(Args...)> handler;
  asio::any_io_executor executor;
};

// Suspends the calling coroutine and gives its continuation to `park`, which runs after the
// coroutine is suspended and must store it (or resume it) exactly once.
template <typename... Args, typename Park>
auto park(Park park) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Args...)>(
      [park = std::move(park)](auto handler) mutable {
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        park(Parked<Args...>{std::move(handler), std::move(executor)});
      },
      asio::use_awaitable);
}

// Resumes a parked coroutine on its own executor, never inline in the caller's stack.
template <typename... Args, typename... Values>
void resume(Parked<Args...> parked, Values&&... values) {
  asio::post(parked.executor, asio::append(std::move(parked.handler), std::forward<Values>(values)...));
}

}  // namespace corvane::runtime
