#include "http/sse.hpp"

#include "json/json.hpp"
#include "log.hpp"

namespace corvane::http::sse {
namespace {

constexpr std::string_view log_target = "corvane::http::sse";

using structs::DataType;

template <typename Command>
void push_command(DataType type, const Command& command) {
  // The number comes first, as for every push.
  const std::uint64_t flow_id = next_flow_id();
  sender().send(structs::FlowIdBody{.flow_id = flow_id, .data_type = type, .data = json::to_value(command)});
}

}  // namespace

MachineChannel& sender() {
  return SSE_SENDER.get_or_init([] { return MachineChannel(machine_capacity); });
}

std::uint64_t next_flow_id() noexcept {
  return FLOW_ID.get_or_init([] { return std::atomic<std::uint64_t>(1); }).fetch_add(1, std::memory_order_relaxed);
}

void send_eject_all(structs::EjectAll command) {
  const std::uint64_t flow_id = next_flow_id();
  json::Object data;
  data.insert_or_assign("machine", json::Value(command.machine.value_or(std::string())));
  sender().send(structs::FlowIdBody{.flow_id = flow_id, .data_type = DataType::EjectAll, .data = json::Value(std::move(data))});
}

void send_eject_group(structs::EjectGroup command) { push_command(DataType::EjectGroup, command); }
void send_eject(structs::EjectOne command) { push_command(DataType::Eject, command); }
void send_rent(structs::RentCard command) { push_command(DataType::Rent, command); }
void send_message(structs::Message command) { push_command(DataType::Message, command); }
void send_open_door(structs::OpenDoor command) { push_command(DataType::OpenDoor, command); }
void send_close_door(structs::CloseDoor command) { push_command(DataType::CloseDoor, command); }

void sync_users(std::optional<std::string> machine, json::Map<user::UserBrief> users) {
  log::info(log_target, "sync_users: {}", json::debug_string(users));
  const std::uint64_t flow_id = next_flow_id();
  json::Object data;
  data.insert_or_assign("machine", json::Value(machine.value_or(std::string())));
  data.insert_or_assign("users", json::to_value(users));
  sender().send(structs::FlowIdBody{.flow_id = flow_id, .data_type = DataType::Users, .data = json::Value(std::move(data))});
}

}  // namespace corvane::http::sse
