#pragma once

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

// What an event carries: the text between "data: " and the empty line.
inline std::string_view event_data(std::string_view event) {
  return event.substr(6, event.size() - 8);
}

}  // namespace corvane::testing
