#pragma once

#include <chrono>
#include <cstdint>

namespace corvane::runtime {

// "Now" wherever the service stores or sends a time: the UTC clock in epoch milliseconds,
// truncated.
inline std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace corvane::runtime
