#pragma once

#include <cstdint>

#include "json/record.hpp"
#include "json/value.hpp"

// A view of what the position program writes under the second Redis prefix, and the query of
// the online statistics.
namespace corvane::http::statistics {

// The part of a `position_data` value that the online statistics need.
struct PositionData {
  std::uint16_t area = 0;
  std::uint16_t fence = 0;
  std::int64_t ts = 0;
};
CORVANE_RECORD(PositionData, (area, fence, ts))

// An element of the `areas` and `fences` lists: the id and every other key as it stands.
struct IdValue {
  std::uint16_t id = 0;
  json::Value rest = json::Value::object();
};
CORVANE_RECORD(IdValue, (id, rest))
constexpr auto json_rest(const IdValue*) {
  return &IdValue::rest;
}

struct OnlinesQuery {
  std::int64_t lifetime_s = 0;
};
CORVANE_RECORD(OnlinesQuery, (lifetime_s))

}  // namespace corvane::http::statistics
