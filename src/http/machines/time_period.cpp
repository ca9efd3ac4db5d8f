/*
 * Decides whether a moment falls in a permitted period written in one of three forms.
 * `within_time_period` turns milliseconds into whole UTC seconds and a zone-shifted local time,
 * counts the tokens and hands the text to one of three matchers. The field windows and the cron
 * schedules test the local time, the instant range tests UTC. Text that does not parse counts as
 * not admitting rather than as an error, and nothing is kept between calls.
 */
#include "http/machines/time_period.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "cron/schedule.hpp"
#include "text/utf8.hpp"

namespace corvane::http::machines {
namespace {

using namespace std::chrono;

constexpr std::int64_t seconds_per_day = 86400;
// The calendar's years run from -32767 to 32767; moments outside admit nothing.
constexpr std::int64_t first_second =
    sys_days(year(-32767) / January / 1).time_since_epoch().count() * seconds_per_day;
// One past the last valid second, so the comparison with it is strict.
constexpr std::int64_t end_second =
    (sys_days(year(32767) / December / 31).time_since_epoch().count() + 1) * seconds_per_day;

bool representable(std::int64_t epoch_seconds) {
  return epoch_seconds >= first_second && epoch_seconds < end_second;
}

std::int64_t floor_seconds(std::int64_t ms) {
  // Division truncates toward zero, so a negative moment with a remainder needs one less: -1500 ms
  // gives -1 - 1 = -2, while -2000 ms gives -2.
  return ms / 1000 - (ms % 1000 < 0 ? 1 : 0);
}

// Empty parts are kept, so n separators give n + 1 parts and callers can check the count. The
// parts are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

// An optional "+" and decimal digits within 32 bits, nothing else.
std::optional<std::uint32_t> bound_number(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

std::string without(std::string_view text, char removed) {
  std::string kept;
  for (char c : text) {
    if (c != removed) kept += c;
  }
  return kept;
}

// "*" or "low~high", either side "*"; a side is read as its digits once `separator` is
// taken out, so 08:30:00 is 83000.
bool window_admits(std::string_view window, char separator, std::int64_t value) {
  // Both sides must hold at once, so a window does not wrap: 22:00:00~06:00:00 asks for at least
  // 220000 and at most 60000, which no time meets. Seconds must be written out, since 08:30 reads
  // as 830, the clock value of 00:08:30.
  if (window == "*") return true;
  const std::vector<std::string_view> sides = split(window, '~');
  if (sides.size() != 2) return false;
  if (sides[0] != "*") {
    auto low = bound_number(without(sides[0], separator));
    if (!low || value < *low) return false;
  }
  if (sides[1] != "*") {
    auto high = bound_number(without(sides[1], separator));
    if (!high || value > *high) return false;
  }
  return true;
}

bool three_fields_admit(const std::vector<std::string_view>& tokens, const cron::DateTime& local) {
  // Fields are packed so that numeric order is time order: 08:30:05 becomes 83005 and 2024-05-01
  // becomes 20240501, the same form `window_admits` reads from the text.
  const std::int64_t clock = local.hour * 10000 + local.minute * 100 + local.second;
  const std::int64_t date = std::int64_t{local.year} * 10000 + local.month * 100 + local.day;
  const std::string_view weekdays = tokens[1];
  return window_admits(tokens[0], ':', clock) &&
         (weekdays == "*" ||
          weekdays.find(static_cast<char>('0' + local.weekday)) != std::string_view::npos) &&
         window_admits(tokens[2], '-', date);
}

// Reads `at` and `at + 1` without a bounds check; `instant` checks for a length of 25 before
// calling.
std::optional<unsigned> two_digits(std::string_view text, std::size_t at) {
  const char tens = text[at];
  const char ones = text[at + 1];
  if (tens < '0' || tens > '9' || ones < '0' || ones > '9') return std::nullopt;
  return static_cast<unsigned>((tens - '0') * 10 + (ones - '0'));
}

// "YYYY-MM-DDTHH:MM:SS+HH:MM" as seconds since the epoch.
std::optional<std::int64_t> instant(std::string_view text) {
  if (text.size() != 25 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || (text[19] != '+' && text[19] != '-') || text[22] != ':') {
    return std::nullopt;
  }
  auto century = two_digits(text, 0);
  auto year_in_century = two_digits(text, 2);
  auto month_number = two_digits(text, 5);
  auto day_number = two_digits(text, 8);
  auto hours = two_digits(text, 11);
  auto minutes = two_digits(text, 14);
  auto secs = two_digits(text, 17);
  auto offset_hours = two_digits(text, 20);
  auto offset_minutes = two_digits(text, 23);
  if (!century || !year_in_century || !month_number || !day_number || !hours || !minutes || !secs ||
      !offset_hours || !offset_minutes) {
    return std::nullopt;
  }
  const year_month_day date{year(static_cast<int>(*century * 100 + *year_in_century)), month(*month_number),
                            day(*day_number)};
  if (!date.ok() || *hours > 23 || *minutes > 59 || *secs > 59 || *offset_hours > 23 ||
      *offset_minutes > 59) {
    return std::nullopt;
  }
  const std::int64_t offset =
      (text[19] == '-' ? -1 : 1) * std::int64_t{*offset_hours * 3600 + *offset_minutes * 60};
  // The offset is subtracted to reach UTC: 08:00:00+08:00 has the offset 28800 and comes out as
  // 00:00:00.
  return sys_days(date).time_since_epoch().count() * seconds_per_day + *hours * 3600 + *minutes * 60 + *secs -
         offset;
}

bool range_admits(std::string_view text, std::int64_t now_seconds) {
  // A text of one token may still have white space around it, which would break the fixed layout
  // `instant` expects.
  const std::vector<std::string_view> ends = split(text::trim_white_space(text), '~');
  if (ends.size() != 2) return false;
  auto start = instant(ends[0]);
  auto end = instant(ends[1]);
  return start && end && *start <= now_seconds && now_seconds <= *end;
}

bool schedules_admit(std::string_view text, const cron::DateTime& local) {
  for (std::string_view piece : split(text, ';')) {
    auto schedule = cron::Schedule::parse(piece);
    // A piece that does not parse is passed over, and a later one can still admit the moment.
    if (schedule && schedule->includes(local)) return true;
  }
  return false;
}

}  // namespace

bool within_time_period(std::int64_t now_ms, std::int32_t zone_hours, std::string_view text) {
  if (text.empty()) return true;
  if (zone_hours < -23 || zone_hours > 23) return false;
  const std::int64_t now_seconds = floor_seconds(now_ms);
  const std::int64_t local_seconds = now_seconds + std::int64_t{zone_hours} * 3600;
  // Both are checked because the zone shift can carry a moment over either end of the calendar.
  if (!representable(now_seconds) || !representable(local_seconds)) return false;
  const cron::DateTime local = cron::civil_time(local_seconds);
  const std::vector<std::string_view> tokens = text::split_white_space(text);
  // For 1714521600000 ms and zone 8 the local time is 2024-05-01 08:00:00, so the window
  // 08:00:00~18:00:00 admits it at its lower bound.
  if (tokens.size() == 3) return three_fields_admit(tokens, local);
  if (tokens.size() == 1) return range_admits(text, now_seconds);
  return schedules_admit(text, local);
}

}  // namespace corvane::http::machines
