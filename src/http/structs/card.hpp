#pragma once

#include <cstdint>
#include <optional>
#include <string>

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
