#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "http_client.hpp"

namespace corvane::testing {

// One open event stream (GET /sse or /web-sse), read event by event.
class EventStreamClient {
 public:
  EventStreamClient(unsigned short port, std::string_view target, const HeaderList& headers) : client_(port) {
    client_.send_request("GET", target, headers);
    head_ = client_.read_head();
  }

  const std::optional<HttpResponse>& head() const { return head_; }

  // The next event or comment with its blank line; nullopt on timeout or close.
  std::optional<std::string> next(std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto end = pending_.find("\n\n"); end != std::string::npos) {
        auto event = pending_.substr(0, end + 2);
        pending_.erase(0, end + 2);
        return event;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      auto chunk = client_.read_chunk(left);
      if (!chunk || chunk->empty()) return std::nullopt;
      pending_ += *chunk;
    }
  }

  // The next event that is not a heartbeat or a keep-alive comment.
  std::optional<std::string> next_skipping_heartbeats(std::chrono::milliseconds timeout = 10s) {
    for (;;) {
      auto event = next(timeout);
      if (!event || (event->find("\"data_type\":\"Heartbeat\"") == std::string::npos && *event != ":\n\n"))
        return event;
    }
  }

  HttpClient& client() { return client_; }

 private:
  HttpClient client_;
  std::optional<HttpResponse> head_;
  std::string pending_;
};

// The flow id of a "data: " event, or nullopt for anything else.
inline std::optional<unsigned long long> flow_id_of(std::string_view event) {
  constexpr std::string_view start = "data: {\"flow_id\":";
  if (!event.starts_with(start)) return std::nullopt;
  return std::stoull(std::string(event.substr(start.size(), 24)));
}

}  // namespace corvane::testing
