/*
 * Decides which log events pass and turns each one written into a single line on standard output.
 * init_logging parses CVN_LOG into a Filter and stores it, with the colour choice, in the
 * process-wide SINK. After that enabled consults the stored filter, while write formats and prints
 * without testing the level itself. The parsing and formatting helpers take their input as
 * arguments and do not touch SINK.
 */
#include "log.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <stdexcept>

#include "debug_text.hpp"
#include "runtime/global.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace corvane::log {
namespace {

// Both tables are indexed by the numeric value of Level, so their order must follow the enum:
// Level::Warn is 2 and picks "WARN" and "\x1b[33m".
constexpr std::array<std::string_view, 6> level_names = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
constexpr std::array<std::string_view, 6> level_colours = {"",         "\x1b[31m", "\x1b[33m",
                                                           "\x1b[32m", "\x1b[34m", "\x1b[35m"};
constexpr std::string_view dim = "\x1b[2m";
constexpr std::string_view reset = "\x1b[0m";

// Installed once by init_logging; until then errors only, without colours.
struct Sink {
  Filter filter;
  bool colours = false;
};
// constinit rules out initialisation at run time, so a log call made from another static object's
// constructor already finds SINK built.
constinit runtime::Global<Sink> SINK{"log sink"};

// Matches the whole text without regard to case and trims nothing, so callers trim first. No match
// is not yet an error: parse_filter may still take the text as a path.
std::optional<Level> parse_level(std::string_view text) {
  constexpr std::array<std::pair<std::string_view, Level>, 6> names = {{{"off", Level::Off},
                                                                        {"error", Level::Error},
                                                                        {"warn", Level::Warn},
                                                                        {"info", Level::Info},
                                                                        {"debug", Level::Debug},
                                                                        {"trace", Level::Trace}}};
  for (auto [name, level] : names) {
    if (text::iequals(text, name)) return level;
  }
  return std::nullopt;
}

// Module paths are identifiers joined by "::".
bool valid_path(std::string_view path) {
  // The loop checks only that colons come in pairs and would accept "::a" and "a::", so both ends
  // are tested here.
  if (path.empty() || path.starts_with(':') || path.ends_with(':')) return false;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word) continue;
    if (c != ':' || i + 1 >= path.size() || path[i + 1] != ':') return false;
    ++i;
    // Without this test "a::::b" would pass as two pairs around an empty name.
    if (i + 1 < path.size() && path[i + 1] == ':') return false;
  }
  return true;
}

// The match must end at a "::" boundary: "corvane::redis" covers "corvane::redis::pool" but not
// "corvane::redis2".
bool under(std::string_view target, std::string_view path) {
  return target.starts_with(path) &&
         (target.size() == path.size() || target.substr(path.size()).starts_with("::"));
}

bool is_control(char c) {
  // Where char is signed, 0xC3 is -61 and would count as below 0x20, so UTF-8 text would be
  // escaped.
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20) | (byte == 0x7f);
}

// No early exit and a byte-wide flag: the compiler vectorises this scan, which every line
// pays for.
bool has_control(std::string_view text) {
  unsigned char found = 0;
  for (const char c : text) found |= is_control(c);
  return found != 0;
}

// Control characters are written escaped so that every event stays one line and no text
// taken from a request can start a line of its own or steer the terminal. No byte of a
// UTF-8 sequence is a control, so a byte scan finds them.
void append_message(std::string& line, std::string_view message) {
  if (!has_control(message)) {
    line.append(message);
    return;
  }
  // Start of the stretch not yet copied. For "ab", a line feed and "cd", "ab" is copied at index
  // 2, the escape follows, run becomes 3 and "cd" is added after the loop.
  std::size_t run = 0;
  for (std::size_t at = 0; at < message.size(); ++at) {
    if (!is_control(message[at])) continue;
    line.append(message.substr(run, at - run));
    append_debug_escape(line, static_cast<unsigned char>(message[at]));
    run = at + 1;
  }
  line.append(message.substr(run));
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
  // Longest first lets enabled stop at its first match. Different paths of equal length cannot
  // both cover one target, so their order does not matter.
  std::ranges::sort(directives_, std::greater<>(), [](const Directive& d) { return d.path.size(); });
  // Starts from the default, which still applies to targets no path covers.
  // "error,corvane::redis=debug" gives Debug, so trace events are refused without comparing paths.
  max_ = default_;
  for (const auto& d : directives_) max_ = std::max(max_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  if (level > max_) return false;
  for (const auto& d : directives_) {
    // The first match is final, even when stricter than the default: "info,corvane::redis=off"
    // drops errors under that path.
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
    // Clamped because npos + 1 would wrap to 0 and restart the loop. For "info,a=warn" start goes
    // 0, 5, 12 and ends past the size of 11.
    auto comma = std::min(spec.find(',', start), spec.size());
    const auto directive = text::trim(spec.substr(start, comma - start));
    start = comma + 1;
    if (directive.empty()) continue;
    const auto equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // Tried before the path because "info" is also a valid path; a module of that name needs the
      // form "info=debug".
      if (auto level = parse_level(directive)) {
        directives.push_back({"", *level});
      } else if (valid_path(directive)) {
        directives.push_back({std::string(directive), Level::Trace});
      } else {
        skip(directive, "not a level or a module path");
      }
      continue;
    }
    const auto path = text::trim(directive.substr(0, equals));
    const auto level = parse_level(text::trim(directive.substr(equals + 1)));
    // Also refuses "=info", whose empty path would otherwise set the default level.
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
  // Fills our own tm, not the static one localtime shares between threads.
  localtime_r(&seconds, &local);
  std::array<char, 32> stamp{};
  const auto length = std::strftime(stamp.data(), stamp.size(), "%Y-%m-%d %H:%M:%S", &local);
  const std::string_view time(stamp.data(), length);
  const auto index = static_cast<std::size_t>(level);

  std::string line;
  // An estimate: a plain line needs 33 characters besides target and message. Escapes or colour
  // codes may exceed it, and the string then grows.
  line.reserve(48 + target.size() + message.size());
  auto out = std::back_inserter(line);
  if (colour) {
    fmt::format_to(out, "{}{}.{:03}{} {}{:>5}{} {}{}:{} ", dim, time, millis, reset, level_colours[index],
                   level_names[index], reset, dim, target, reset);
  } else {
    fmt::format_to(out, "{}.{:03} {:>5} {}: ", time, millis, level_names[index], target);
  }
  append_message(line, message);
  line += '\n';
  return line;
}

void init_logging() {
  // Set only inside the initialiser, so it stays false when the sink was already there.
  bool installed = false;
  SINK.get_or_init([&] {
    installed = true;
    const char* no_color = std::getenv("NO_COLOR");
    const char* spec = std::getenv("CVN_LOG");
    auto parsed = parse_filter(spec != nullptr && text::valid_utf8(spec) ? spec : "");
    // The sink is still being built, so notices cannot go through it.
    for (const auto& notice : parsed.notices) std::fprintf(stderr, "%s\n", notice.c_str());
    // Any non-empty, valid UTF-8 value of NO_COLOR turns colours off, even "0".
    return Sink{.filter = std::move(parsed.filter),
                .colours = no_color == nullptr || *no_color == '\0' || !text::valid_utf8(no_color)};
  });
  if (!installed) throw std::logic_error("Unable to install global subscriber");
}

bool enabled(Level level, std::string_view target) noexcept {
  const Sink* sink = SINK.find();
  if (sink == nullptr) return level <= Level::Error;
  return level <= sink->filter.max_level() && sink->filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  const auto line = format_line(level, target, message, std::chrono::system_clock::now(),
                                SINK.find() != nullptr && SINK->colours);
  // One call per line: stdio locks the stream for each call, so lines from different threads do
  // not mix.
  std::fwrite(line.data(), 1, line.size(), stdout);
  // main ends with _Exit, which does not flush stdio on Linux, so a line left in the buffer would
  // be lost.
  std::fflush(stdout);
}

}  // namespace corvane::log
