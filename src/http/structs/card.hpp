#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace corvane::http::card {

// A card as stored, one JSON text per card in the hash `card` under its mac in decimal.
struct Card {
  std::string group;
  std::uint64_t mac = 0;
  std::optional<std::uint8_t> battery;
  std::int64_t timestamp = 0;  // last update, epoch milliseconds
  json::Value extra = json::Value::object();
};
CORVANE_RECORD(Card, (group, mac, battery, timestamp, extra))
constexpr auto json_defaults(const Card*) {
  return json::fields(&Card::extra);
}

// One item of the body of PUT /cards.
struct SetCard {
  std::string group;
  std::uint64_t mac = 0;
  std::optional<json::Value> extra;  // null and missing both mean "not given"
};
CORVANE_RECORD(SetCard, (group, mac, extra))

}  // namespace corvane::http::card

namespace corvane::http::group {

// One element of the stored group list; the service interprets none of its fields.
struct Group {
  std::string id;
  std::string name;
  std::string parent;
  double order = 0;
  json::Value extra;
};
CORVANE_RECORD(Group, (id, name, parent, order, extra))

}  // namespace corvane::http::group

namespace corvane::http::binding {

struct SetBindingPayload {
  std::string agent;
  std::string agent_id;
  json::Map<std::uint64_t> bindings;  // user id to card mac; 0 unbinds the user's card
};
CORVANE_RECORD(SetBindingPayload, (agent, agent_id, bindings))

struct DelBindingPayload {
  std::string agent;
  std::string agent_id;
  std::vector<std::uint64_t> macs;
};
CORVANE_RECORD(DelBindingPayload, (agent, agent_id, macs))

}  // namespace corvane::http::binding
