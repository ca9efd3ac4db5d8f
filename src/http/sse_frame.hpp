#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "runtime/broadcast.hpp"

// The server-sent-event framing shared by both event streams: one "data: " line per
// message, the comment ":" after an idle period, and a WARN line when a stream fell behind.
namespace corvane::http::sse_frame {

inline constexpr std::chrono::seconds keep_alive_period{15};
inline constexpr std::string_view keep_alive_comment = ":\n\n";

// A channel of event texts: each message is framed once, when it is sent, and every stream
// writes the same bytes.
using EventChannel = runtime::Broadcast<std::string>;

// "data: " + text + "\n\n"; the text holds no line break, so the event is one line.
std::string data_event(std::string_view text);
// The same for the text that `write` appends to the string it is given.
template <typename Write>
std::string data_event_of(Write write) {
  std::string event = "data: ";
  write(event);
  event.append("\n\n");
  return event;
}

// The body of an event stream over a subscription. Each time it is asked it gives every
// event not sent yet (a WARN line first for those lost to lagging), or the keep-alive comment
// when `keep_alive` passed without an event. It ends only when the client goes away.
class EventStream final : public StreamBody {
 public:
  EventStream(EventChannel::Subscription subscription, std::chrono::steady_clock::duration keep_alive,
              std::string_view log_target);

  Task<Next> next(std::vector<Piece>& pieces) override;
  void stop() noexcept override;

 private:
  EventChannel::Subscription subscription_;
  std::chrono::steady_clock::duration keep_alive_;
  std::string_view log_target_;
  std::chrono::steady_clock::time_point last_sent_;
  bool stopped_ = false;
};

// The response that opens a stream: 200, "text/event-stream", "cache-control: no-cache".
Response open(EventChannel::Subscription subscription, std::chrono::steady_clock::duration keep_alive,
              std::string_view log_target);

}  // namespace corvane::http::sse_frame
