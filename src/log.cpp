#include "log.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>

#include "utf8.hpp"

namespace corvane::log {
namespace {

constexpr std::array<std::string_view, 6> level_names = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 6> level_colours = {"",         "\x1b[31m", "\x1b[33m",
                                                           "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Written once by init_logging, before any other thread logs; atomics keep reads cheap and
// well-defined for threads that started earlier.
std::atomic<std::uint8_t> most_verbose{static_cast<std::uint8_t>(Level::Error)};
std::atomic<const Filter*> installed{nullptr};
std::atomic<bool> colours{false};
std::atomic<bool> initialised{false};

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<Level> parse_level(std::string_view text) {
  constexpr std::array<std::pair<std::string_view, Level>, 6> names = {{{"off", Level::Off},
                                                                        {"error", Level::Error},
                                                                        {"warn", Level::Warn},
                                                                        {"info", Level::Info},
                                                                        {"debug", Level::Debug},
                                                                        {"trace", Level::Trace}}};
  for (auto [name, level] : names) {
    if (iequals(text, name)) return level;
  }
  return std::nullopt;
}

// Module paths are identifiers joined by "::".
bool valid_path(std::string_view path) {
  if (path.empty() || path.starts_with(':') || path.ends_with(':')) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) continue;
    if (c != ':' || i + 1 >= path.size() || path[i + 1] != ':') return false;
    ++i;
    if (i + 1 < path.size() && path[i + 1] == ':') return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool under(std::string_view target, std::string_view path) {
  return target.starts_with(path) &&
         (target.size() == path.size() || target.substr(path.size()).starts_with("::"));
}

}  // namespace

Filter::Filter(std::vector<Directive> directives) {
  for (auto& d : directives) {
    if (d.path.empty()) {
      default_ = d.level;
      continue;
    }
    // A later directive for the same path replaces the earlier one.
    auto same = std::ranges::find(directives_, d.path, &Directive::path);
    if (same != directives_.end()) {
      same->level = d.level;
    } else {
      directives_.push_back(std::move(d));
    }
  }
  std::ranges::sort(directives_, std::greater<>(), [](const Directive& d) { return d.path.size(); });
  max_ = default_;
  for (const auto& d : directives_) max_ = std::max(max_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level > max_) return false;
  for (const auto& d : directives_) {
    if (under(target, d.path)) return level <= d.level;
  }
  return level <= default_;
}

ParsedFilter parse_filter(std::string_view spec) {
  std::vector<Filter::Directive> directives;
  std::vector<std::string> notices;
  auto skip = [&](std::string_view directive, std::string_view reason) {
    notices.push_back(fmt::format("ignoring log directive \"{}\" in CVN_LOG: {}", directive, reason));
  };
  for (std::size_t start = 0; start <= spec.size();) {
    auto comma = std::min(spec.find(',', start), spec.size());
    const auto directive = trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      if (auto level = parse_level(directive)) {
        directives.push_back({"", *level});
      } else if (valid_path(directive)) {
        directives.push_back({std::string(directive), Level::Trace});
      } else {
        skip(directive, "not a level or a module path");
      }
      continue;
    }
    const auto path = trim(directive.substr(0, equals));
    const auto level = parse_level(trim(directive.substr(equals + 1)));
    if (!valid_path(path)) {
      skip(directive, "not a module path");
    } else if (!level) {
      skip(directive, "not a level (trace, debug, info, warn, error or off)");
    } else {
      directives.push_back({std::string(path), *level});
    }
  }
  return {Filter(std::move(directives)), std::move(notices)};
}

std::string format_line(Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point at, bool colour) {
  const auto since_epoch = at.time_since_epoch();
  const std::time_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  std::array<char, 32> stamp{};
  const auto length = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);
  const std::string_view time(stamp.data(), length);
  const auto index = static_cast<std::size_t>(level);

  std::string line;
  line.reserve(48 + target.size() + message.size());
  auto out = std::back_inserter(line);
  if (colour) {
    fmt::format_to(out, "{}{}.{:03}{} {}{:>5}{} {}{}:{} {}\n", dim, time, millis, reset, level_colours[index],
                   level_names[index], reset, dim, target, reset, message);
  } else {
    fmt::format_to(out, "{}.{:03} {:>5} {}: {}\n", time, millis, level_names[index], target, message);
  }
  return line;
}

void init_logging() {
  if (initialised.exchange(true)) throw std::logic_error("Unable to install global subscriber");
  const char* no_color = std::getenv("NO_COLOR");
  colours.store(no_color == nullptr || *no_color == '\0' || !utf8::valid(no_color),
                std::memory_order_relaxed);

  const char* spec = std::getenv("CVN_LOG");
  auto parsed = parse_filter(spec != nullptr && utf8::valid(spec) ? spec : "");
  for (const auto& notice : parsed.notices) std::fprintf(stderr, "%s\n", notice.c_str());
  // The filter lives as long as the process.
  const auto* filter = new Filter(std::move(parsed.filter));
  most_verbose.store(static_cast<std::uint8_t>(filter->max_level()), std::memory_order_relaxed);
  installed.store(filter, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) noexcept {
  if (static_cast<std::uint8_t>(level) > most_verbose.load(std::memory_order_relaxed)) return false;
  const Filter* filter = installed.load(std::memory_order_acquire);
  return filter == nullptr ? level <= Level::Error : filter->enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto line = format_line(level, target, message, std::chrono::system_clock::now(),
                                colours.load(std::memory_order_relaxed));
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace corvane::log
