#pragma once

#include <cstdint>

#include "json/record.hpp"

// A view of what the position program writes under the second Redis prefix.
namespace corvane::redis {

// The part of a `position_data` value that the card-status copy needs.
struct PositionData {
  std::uint8_t battery = 0;
  std::int64_t ts = 0;  // report time, epoch milliseconds
};
CORVANE_RECORD(PositionData, (battery, ts))

}  // namespace corvane::redis
