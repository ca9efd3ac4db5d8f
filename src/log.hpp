#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one process-wide log sink: lines on standard output, filtered by the directives
// of CVN_LOG. Targets are module paths such as "corvane::redis".
namespace corvane::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Installs the sink: reads NO_COLOR and the filter directives of CVN_LOG (ERROR only when
// unset). A second installation is a fatal internal error.
void init_logging();

// True when an event of `level` under `target` passes the installed filter.
bool enabled(Level level, std::string_view target) noexcept;

// Writes one line; callers go through the level functions below, which test `enabled` first.
void write(Level level, std::string_view target, std::string_view message);

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Error, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  emit(Level::Trace, target, format, std::forward<Args>(args)...);
}

// The parts of the sink, plain functions so they can be tested without the process state.

// Which levels pass for which module paths: the directive with the longest path that is
// the event's module path or one of its parents decides; without one, the default level.
class Filter {
 public:
  struct Directive {
    std::string path;  // empty for the default directive
    Level level;
  };

  Filter() = default;
  explicit Filter(std::vector<Directive> directives);

  bool enabled(Level level, std::string_view target) const noexcept;
  // The most verbose level any directive lets through, for a cheap first test.
  Level max_level() const noexcept { return max_; }

 private:
  std::vector<Directive> directives_;  // longest path first
  Level default_ = Level::Error;
  Level max_ = Level::Error;
};

struct ParsedFilter {
  Filter filter;
  // One notice per skipped directive, as written to standard error.
  std::vector<std::string> notices;
};

// Reads "," separated directives: a level ("info"), "path=level", or a path alone (every
// level). Unset, empty or without a valid directive means ERROR only.
ParsedFilter parse_filter(std::string_view spec);

// One log line with its line break: time, level right-aligned in five, module path, ":", message.
// The message's control characters (C0 and DEL) are written escaped, as debug_quoted writes them.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point at, bool colour);

}  // namespace corvane::log
