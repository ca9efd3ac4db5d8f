#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "http/sse_frame.hpp"
#include "run_task.hpp"

namespace corvane::testing {

// The event texts sent on the subscription's channel and not taken yet, taken on the test
// loop until `quiet` passes without a new one.
inline std::vector<std::string> take_events(
    http::sse_frame::EventChannel::Subscription& subscription,
    std::chrono::milliseconds quiet = std::chrono::milliseconds(100)) {
  std::vector<http::sse_frame::EventChannel::Message> messages;
  for (;;) {
    const auto before = messages.size();
    run(subscription.wait_until(std::chrono::steady_clock::now() + quiet));
    subscription.take(messages);
    if (messages.size() == before) break;
  }
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(*message);
  return texts;
}

// A stream over a new subscription to `channel`, waiting on `io`.
inline http::sse_frame::EventStream stream_of(http::sse_frame::EventChannel& channel, asio::io_context& io,
                                              std::chrono::milliseconds keep_alive,
                                              std::string_view log_target) {
  return http::sse_frame::EventStream(channel.subscribe(io.get_executor()), keep_alive, log_target);
}

// What the stream gives when next asked, its pieces joined; "<end>" when it has ended.
inline Task<std::string> next_events(http::StreamBody& stream) {
  std::vector<http::StreamBody::Piece> pieces;
  if (co_await stream.next(pieces) != http::StreamBody::Next::more) co_return "<end>";
  std::string text;
  for (const auto& piece : pieces) text += *piece;
  co_return text;
}

// What an event carries: the text between "data: " and the empty line.
inline std::string_view event_data(std::string_view event) {
  return event.substr(6, event.size() - 8);
}

}  // namespace corvane::testing
