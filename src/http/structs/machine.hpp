#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/record.hpp"

namespace corvane::http::structs {

struct Position3d {
  double longitude = 0;
  double latitude = 0;
  double height = 0;
};
CORVANE_RECORD(Position3d, (longitude, latitude, height))

enum class SlotState { Idle, Error };
CORVANE_KIND(SlotState, Idle, Error)

// The card a slot holds.
struct CardInfo {
  std::string serial;  // the card's mac in decimal
  std::uint8_t battery = 0;
};
CORVANE_RECORD(CardInfo, (serial, battery))

// A slot: a state or the card in it, told apart by the shape of the JSON value.
struct SlotStatus : std::variant<SlotState, CardInfo> {
  using variant::variant;
};
constexpr std::string_view json_untagged(const SlotStatus*) {
  return "SlotStatus";
}

// A machine's report and the stored machine record alike.
struct MachineData {
  std::string name;
  std::string serial;
  std::string model;
  json::Map<SlotStatus> slots;
  std::int64_t timestamp = 0;  // last report, epoch milliseconds
  std::optional<Position3d> position;
};
CORVANE_RECORD(MachineData, (name, serial, model, slots, timestamp, position))
constexpr auto json_defaults(const MachineData*) {
  return json::fields(&MachineData::name, &MachineData::timestamp);
}

}  // namespace corvane::http::structs
