/*
 * Gives Boost.Asio a short name and makes Task its coroutine return type.
 */
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane {
namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;
}  // namespace corvane
