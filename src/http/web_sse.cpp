#include "http/web_sse.hpp"

#include <variant>

#include "http/auth/check_auth.hpp"
#include "http/router.hpp"
#include "json/json.hpp"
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

void send_notice(std::string_view type, json::Value data) {
  json::Object notice;
  notice.insert_or_assign("data", std::move(data));
  notice.insert_or_assign("type", json::Value(type));
  std::string text;
  json::write_value(text, json::Value(std::move(notice)));
  sender().send(std::move(text));
}

}  // namespace

NoticeChannel& sender() {
  return WEB_SSE_SENDER.get_or_init([] { return NoticeChannel(notice_capacity); });
}

void notify_card_dispenser_updated(structs::MachineData machine) {
  send_notice("card_dispenser_updated", json::to_value(machine));
}

void notify_users_updated(json::Map<user::User> users) {
  send_notice("users_updated", json::to_value(users));
}

void notify_groups_updated(std::vector<group::Group> groups) {
  send_notice("groups_updated", json::to_value(groups));
}

void notify_bindings_updated(json::Map<std::uint64_t> bindings) {
  send_notice("bindings_updated", json::to_value(bindings));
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

Router routes(Router router) {
  return std::move(router).merge(
      Router().route("/web-sse", get(sse_handler)).route_layer(auth::check_auth::check_auth_query));
}

}  // namespace corvane::http::web_sse
