#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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

}  // namespace corvane::log
