/*
 * Plain records that CORVANE_RECORD ties to JSON by the fields it lists. Those from EjectAll to
 * CloseDoor are what the SSE send functions take, and become the data of a numbered envelope; the
 * kind travels in the envelope, not in the record.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "http/structs/machine.hpp"
#include "http/structs/report.hpp"
#include "json/record.hpp"

// Commands operators post for machines, and the bodies and query of the machine routes.
namespace corvane::http::structs {

struct EjectAll {
  // When absent, send_eject_all writes an empty string in its place.
  std::optional<std::string> machine;
};
CORVANE_RECORD(EjectAll, (machine))

struct EjectGroup {
  std::string machine;
  std::uint32_t group_index = 0;
};
CORVANE_RECORD(EjectGroup, (machine, group_index))

struct EjectOne {
  std::string machine;
  std::uint32_t slot_index = 0;
};
CORVANE_RECORD(EjectOne, (machine, slot_index))

struct RentCard {
  std::string machine;
  std::uint32_t slot_index = 0;
  std::optional<std::string> message;
};
CORVANE_RECORD(RentCard, (machine, slot_index, message))

struct Message {
  std::string machine;
  std::optional<std::string> user_id;
  std::string message;
  std::uint32_t color = 0;
};
CORVANE_RECORD(Message, (machine, user_id, message, color))

struct OpenDoor {
  std::string machine;
  std::uint32_t door_index = 0;
  std::uint32_t close_after_s = 0;
};
CORVANE_RECORD(OpenDoor, (machine, door_index, close_after_s))

struct CloseDoor {
  std::string machine;
  std::uint32_t door_index = 0;
  std::uint32_t delay_s = 0;
};
CORVANE_RECORD(CloseDoor, (machine, door_index, delay_s))

struct RentBody {
  // Unlike FlowIdBody, this carries no kind, and its data is converted to RentData together with
  // the body instead of staying a JSON value.
  std::uint64_t flow_id = 0;
  RentData data;
};
CORVANE_RECORD(RentBody, (flow_id, data))

struct SetMachineBody {
  std::string serial;
  std::string name;
  std::optional<Position3d> position;
};
CORVANE_RECORD(SetMachineBody, (serial, name, position))

struct ListMachinesQuery {
  std::optional<bool> brief;
};
CORVANE_RECORD(ListMachinesQuery, (brief))

}  // namespace corvane::http::structs
