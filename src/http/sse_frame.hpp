#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "http/message.hpp"
#include "runtime/broadcast.hpp"

// The server-sent-event framing shared by both event streams: one "data: " line per
// message, the comment ":" after an idle period, and a WARN line when a stream fell behind.
namespace corvane::http::sse_frame {

inline constexpr std::chrono::seconds keep_alive_period{15};
inline constexpr std::string_view keep_alive_comment = ":\n\n";

// "data: " + text + "\n\n"; the text holds no line break, so the event is one line.
std::string data_event(std::string_view text);

void log_lag(std::string_view log_target, std::uint64_t skipped);

namespace detail {

template <typename T, typename ToText>
Task<std::optional<std::string>> next_event(
    std::shared_ptr<typename runtime::Broadcast<T>::Subscription> subscription,
    std::chrono::steady_clock::duration keep_alive, std::string_view log_target, ToText to_text) {
  using Channel = runtime::Broadcast<T>;
  for (;;) {
    auto received = co_await subscription->receive(keep_alive);
    if (auto* message = std::get_if<typename Channel::Message>(&received))
      co_return data_event(to_text(**message));
    if (auto* lag = std::get_if<typename Channel::Lagged>(&received)) {
      log_lag(log_target, lag->skipped);
      continue;
    }
    co_return std::string(keep_alive_comment);
  }
}

}  // namespace detail

// The body of an event stream over `subscription`: each message becomes one event through
// `to_text`, and `keep_alive` without one gives the comment. The stream never ends by
// itself; it is dropped when the client goes away.
template <typename T, typename ToText>
ChunkSource over(typename runtime::Broadcast<T>::Subscription subscription,
                 std::chrono::steady_clock::duration keep_alive, std::string_view log_target,
                 ToText to_text) {
  auto shared = std::make_shared<typename runtime::Broadcast<T>::Subscription>(std::move(subscription));
  return [shared, keep_alive, log_target, to_text = std::move(to_text)] {
    return detail::next_event<T>(shared, keep_alive, log_target, to_text);
  };
}

// The response that opens a stream: 200, "text/event-stream", "cache-control: no-cache".
Response open(ChunkSource body);

}  // namespace corvane::http::sse_frame
