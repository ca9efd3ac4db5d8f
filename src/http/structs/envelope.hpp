#pragma once

#include <cstdint>
#include <string>

#include "json/record.hpp"
#include "json/value.hpp"

namespace corvane::http::structs {

// What the `data` of an envelope holds.
enum class DataType {
  Machine,
  Heartbeat,
  Slots,
  Rent,
  Return,
  Users,
  EjectAll,
  EjectGroup,
  Eject,
  Message,
  OfflineRecords,
  OpenDoor,
  CloseDoor,
  CardRemoved,
  QRCode,
};
CORVANE_KIND(DataType, Machine, Heartbeat, Slots, Rent, Return, Users, EjectAll, EjectGroup, Eject, Message,
             OfflineRecords, OpenDoor, CloseDoor, CardRemoved, QRCode)

// The envelope of every message between a machine and the service; `data` stays a JSON
// value until the handler of its kind converts it.
struct FlowIdBody {
  std::uint64_t flow_id = 0;
  DataType data_type = DataType::Machine;
  json::Value data;
};
CORVANE_RECORD(FlowIdBody, (flow_id, data_type, data))

// A machine's answer to a pushed command.
struct SseResponse {
  std::uint64_t flow_id = 0;
  std::string serial;
  std::string err_msg;  // empty when the command succeeded
};
CORVANE_RECORD(SseResponse, (flow_id, serial, err_msg))
constexpr auto json_defaults(const SseResponse*) {
  return json::fields(&SseResponse::serial, &SseResponse::err_msg);
}

}  // namespace corvane::http::structs
