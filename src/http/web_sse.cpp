#include "http/web_sse.hpp"

#include "http/auth/check_auth.hpp"
#include "http/router.hpp"
#include "http/sse_frame.hpp"
#include "json/json.hpp"
#include "log.hpp"

namespace corvane::http::web_sse {
namespace {

constexpr std::string_view log_target = "corvane::http::web_sse";

using Subscription = NoticeChannel::Subscription;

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
  return sse_frame::over<std::string>(std::move(subscription), keep_alive, log_target,
                                      [](const std::string& text) -> const std::string& { return text; });
}

Task<Response> sse_handler(Request&) {
  auto executor = co_await asio::this_coro::executor;
  co_return sse_frame::open(event_stream(sender().subscribe(executor), keep_alive_period));
}

Router routes(Router router) {
  return std::move(router).merge(
      Router().route("/web-sse", get(sse_handler)).route_layer(auth::check_auth::check_auth_query));
}

}  // namespace corvane::http::web_sse
