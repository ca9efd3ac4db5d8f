/*
 * Turns each change into one JSON notice and puts it on the process-wide channel that the open
 * streams subscribe to. The notify functions convert their argument and pick the type name, while
 * send_notice does the wrapping, framing and sending.
 */
#include "http/web_sse.hpp"

#include "http/auth/check_auth.hpp"
#include "http/router.hpp"
#include "http/sse_frame.hpp"
#include "json/json.hpp"
#include "log.hpp"

namespace corvane::http::web_sse {
namespace {

constexpr std::string_view log_target = "corvane::http::web_sse";

void send_notice(std::string_view type, json::Value data) {
  json::Object notice;
  notice.insert_or_assign("data", std::move(data));
  notice.insert_or_assign("type", json::Value(type));
  const json::Value value(std::move(notice));
  // The notice becomes event text once, before it reaches the channel, so the JSON is not written
  // again for each stream.
  sender().send(sse_frame::data_event_of([&value](std::string& out) { json::write_value(out, value); }));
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

Task<Response> sse_handler(Request&) {
  auto executor = co_await asio::this_coro::executor;
  co_return sse_frame::open(sender().subscribe(executor), keep_alive_period, log_target);
}

// The token check is put on the inner router before the merge, which ties it to this one route and
// not to those `router` already has.
Router routes(Router router) {
  return std::move(router).merge(
      Router().route("/web-sse", get(sse_handler)).route_layer(auth::check_auth::check_auth_query));
}

}  // namespace corvane::http::web_sse
