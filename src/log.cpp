#include "log.hpp"

#include <cstdio>

// Placeholder sink until the filtered sink lands: ERROR only, plain lines.
namespace corvane::log {

bool enabled(Level level, std::string_view) noexcept { return level == Level::Error; }

void write(Level, std::string_view target, std::string_view message) {
  std::fprintf(stdout, "ERROR %.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
               static_cast<int>(message.size()), message.data());
}

}  // namespace corvane::log
