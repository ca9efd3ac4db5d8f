#include "http/sse_frame.hpp"

#include "log.hpp"

namespace corvane::http::sse_frame {

std::string data_event(std::string_view text) {
  std::string event;
  event.reserve(text.size() + 8);
  event.append("data: ").append(text).append("\n\n");
  return event;
}

void log_lag(std::string_view log_target, std::uint64_t skipped) {
  log::warn(log_target, "SSE stream lagged, skipped {} messages", skipped);
}

Response open(ChunkSource body) {
  Response response;
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  response.stream = std::move(body);
  return response;
}

}  // namespace corvane::http::sse_frame
