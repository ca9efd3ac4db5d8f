#include "http/web_sse.hpp"

#include <variant>

#include "log.hpp"

namespace corvane::http::web_sse {
namespace {

constexpr std::string_view log_target = "corvane::http::web_sse";

using Subscription = NoticeChannel::Subscription;

std::string event_frame(std::string_view text) {
  std::string frame;
  frame.reserve(text.size() + 8);
  frame.append("data: ").append(text).append("\n\n");
  return frame;
}

Task<std::optional<std::string>> next_frame(std::shared_ptr<Subscription> subscription,
                                            std::chrono::steady_clock::duration keep_alive) {
  for (;;) {
    auto received = co_await subscription->receive(keep_alive);
    if (auto* message = std::get_if<NoticeChannel::Message>(&received)) co_return event_frame(**message);
    if (auto* lag = std::get_if<NoticeChannel::Lagged>(&received)) {
      log::warn(log_target, "SSE stream lagged, skipped {} messages", lag->skipped);
      continue;
    }
    co_return std::string(":\n\n");
  }
}

}  // namespace

runtime::OnceCell<std::unique_ptr<NoticeChannel>> WEB_SSE_SENDER;

NoticeChannel& sender() {
  return *WEB_SSE_SENDER.get_or_init([] { return std::make_unique<NoticeChannel>(notice_capacity); });
}

ChunkSource event_stream(Subscription subscription, std::chrono::steady_clock::duration keep_alive) {
  auto shared = std::make_shared<Subscription>(std::move(subscription));
  return [shared, keep_alive] { return next_frame(shared, keep_alive); };
}

Task<Response> sse_handler(Request&) {
  auto executor = co_await asio::this_coro::executor;
  Response response;
  response.headers.add("content-type", "text/event-stream");
  response.headers.add("cache-control", "no-cache");
  response.stream = event_stream(sender().subscribe(executor), keep_alive_period);
  co_return response;
}

}  // namespace corvane::http::web_sse
