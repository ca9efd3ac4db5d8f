/*
 * Gives each outgoing command, user list and heartbeat a fresh flow number, wraps it in an
 * envelope and frames it once as event text on one shared channel, to which each GET /sse request
 * subscribes. The send functions differ in the kind and in how the data is built, and meet in
 * push; the heartbeat task sends on the channel directly. Answers posted back are parsed but not
 * matched to a number.
 */
#include "http/sse.hpp"

#include <boost/asio/steady_timer.hpp>

#include "http/auth/check_auth.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "http/sse_frame.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "runtime/workers.hpp"

namespace corvane::http::sse {
namespace {

constexpr std::string_view log_target = "corvane::http::sse";

using structs::DataType;

void push(const structs::FlowIdBody& body) {
  sender().send(event_text(body));
}

template <typename Command>
void push_command(DataType type, const Command& command) {
  // The number comes first, as for every push.
  const std::uint64_t flow_id = next_flow_id();
  push(structs::FlowIdBody{.flow_id = flow_id, .data_type = type, .data = json::to_value(command)});
}

}  // namespace

MachineChannel& sender() {
  return SSE_SENDER.get_or_init([] { return MachineChannel(machine_capacity); });
}

std::string event_text(const structs::FlowIdBody& body) {
  return sse_frame::data_event_of([&body](std::string& out) { json::write_to(out, body); });
}

// Relaxed order is enough because the counter guards no other data: two callers still get
// different numbers, starting at 1. Taking a number and sending are separate steps, so of two
// concurrent senders the one with 8 may reach the channel before the one with 7.
std::uint64_t next_flow_id() noexcept {
  return FLOW_ID.get_or_init([] { return std::atomic<std::uint64_t>(1); })
      .fetch_add(1, std::memory_order_relaxed);
}

// Built by hand instead of through push_command, so that an absent machine goes out as an empty
// string.
void send_eject_all(structs::EjectAll command) {
  const std::uint64_t flow_id = next_flow_id();
  json::Object data;
  data.insert_or_assign("machine", json::Value(command.machine.value_or(std::string())));
  push(structs::FlowIdBody{
      .flow_id = flow_id, .data_type = DataType::EjectAll, .data = json::Value(std::move(data))});
}

void send_eject_group(structs::EjectGroup command) {
  push_command(DataType::EjectGroup, command);
}
void send_eject(structs::EjectOne command) {
  push_command(DataType::Eject, command);
}
void send_rent(structs::RentCard command) {
  push_command(DataType::Rent, command);
}
void send_message(structs::Message command) {
  push_command(DataType::Message, command);
}
void send_open_door(structs::OpenDoor command) {
  push_command(DataType::OpenDoor, command);
}
void send_close_door(structs::CloseDoor command) {
  push_command(DataType::CloseDoor, command);
}

void sync_users(std::optional<std::string> machine, json::Map<user::UserBrief> users) {
  log::info(log_target, "sync_users: {}", json::debug_string(users));
  const std::uint64_t flow_id = next_flow_id();
  json::Object data;
  data.insert_or_assign("machine", json::Value(machine.value_or(std::string())));
  data.insert_or_assign("users", json::to_value(users));
  push(structs::FlowIdBody{
      .flow_id = flow_id, .data_type = DataType::Users, .data = json::Value(std::move(data))});
}

Task<void> heartbeat_task(std::chrono::steady_clock::duration period) {
  // Holding the channel from the start keeps it open for good.
  MachineChannel& channel = sender();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait is set anew after each send, so the period is a gap between heartbeats, not a fixed
    // beat.
    timer.expires_after(period);
    co_await timer.async_wait(asio::use_awaitable);
    const std::uint64_t flow_id = next_flow_id();
    channel.send(event_text(structs::FlowIdBody{
        .flow_id = flow_id, .data_type = DataType::Heartbeat, .data = json::Value::object()}));
  }
}

Task<Response> sse_handler(Request&) {
  auto executor = co_await asio::this_coro::executor;
  co_return sse_frame::open(sender().subscribe(executor), sse_frame::keep_alive_period, log_target);
}

Task<Response> sse_reply_handler(Request& request) {
  // The parsed value serves only as a check: a body that does not convert gets the error response,
  // any other an empty 200.
  auto reply = json_body<structs::SseResponse>(request);
  if (!reply) co_return std::move(reply).error();
  co_return Response::empty(200);
}

Router routes(Router router) {
  runtime::spawn(heartbeat_task());
  // The layer is put on the inner router before the merge, so it covers /sse and not the routes
  // already in the given router.
  return std::move(router).merge(Router()
                                     .route("/sse", get(sse_handler).post(sse_reply_handler))
                                     .route_layer(auth::check_auth::check_auth));
}

}  // namespace corvane::http::sse
