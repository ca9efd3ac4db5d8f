/*
 * Turns a channel subscription into the body of a streaming response: each call of next drains the
 * subscription, or sleeps until an event, the keep-alive deadline or stop wakes it.
 */
#include "http/sse_frame.hpp"

#include "log.hpp"

namespace corvane::http::sse_frame {
namespace {

void log_lag(std::string_view log_target, std::uint64_t skipped) {
  log::warn(log_target, "SSE stream lagged, skipped {} messages", skipped);
}

}  // namespace

std::string data_event(std::string_view text) {
  return data_event_of([text](std::string& out) { out.append(text); });
}

// The log target is kept as a view, so its text must outlive the stream.
EventStream::EventStream(EventChannel::Subscription subscription,
                         std::chrono::steady_clock::duration keep_alive, std::string_view log_target)
    : subscription_(std::move(subscription)),
      keep_alive_(keep_alive),
      log_target_(log_target),
      last_sent_(std::chrono::steady_clock::now()) {}

Task<StreamBody::Next> EventStream::next(std::vector<Piece>& pieces) {
  static const auto comment = std::make_shared<const std::string>(keep_alive_comment);
  for (;;) {
    if (stopped_) co_return Next::end;
    if (const std::uint64_t lost = subscription_.take(pieces)) log_lag(log_target_, lost);
    const auto now = std::chrono::steady_clock::now();
    if (pieces.empty() && now >= last_sent_ + keep_alive_) pieces.push_back(comment);
    if (!pieces.empty()) {
      last_sent_ = now;
      co_return Next::more;
    }
    // With a keep-alive of 15 s and a last write at second 10, this waits until second 25 at the
    // latest, when the loop adds the comment.
    co_await subscription_.wait_until(last_sent_ + keep_alive_);
  }
}

// The flag is set before the wake-up, so the loop finds it on its next pass and ends without
// taking further events.
void EventStream::stop() noexcept {
  stopped_ = true;
  subscription_.interrupt();
}

Response open(EventChannel::Subscription subscription, std::chrono::steady_clock::duration keep_alive,
              std::string_view log_target) {
  Response response;
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  response.stream = std::make_shared<EventStream>(std::move(subscription), keep_alive, log_target);
  return response;
}

}  // namespace corvane::http::sse_frame
