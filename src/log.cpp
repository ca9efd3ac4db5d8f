#include "log.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

// Placeholder sink until the filtered sink lands: one global level, plain lines.
namespace corvane::log {
namespace {
std::atomic<int> max_level{static_cast<int>(Level::Error)};
}

void init_logging() {
  const char* v = std::getenv("CVN_LOG");
  if (v == nullptr) return;
  std::string s(v);
  const char* names[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (int i = 0; i < 6; ++i) {
    if (s == names[i]) max_level = i;
  }
}

bool enabled(Level level, std::string_view) noexcept { return static_cast<int>(level) <= max_level; }

void write(Level level, std::string_view target, std::string_view message) {
  const char* names[] = {"", "ERROR", " WARN", " INFO", "DEBUG", "TRACE"};
  std::fprintf(stdout, "%s %.*s: %.*s\n", names[static_cast<int>(level)], static_cast<int>(target.size()),
               target.data(), static_cast<int>(message.size()), message.data());
  std::fflush(stdout);
}

}  // namespace corvane::log
