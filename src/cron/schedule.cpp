/*
 * Parses a cron expression of six or seven fields, seconds first and an optional year last, into
 * one bitset per field, and tests a broken-down time against them. Each field's text is split into
 * comma-separated items, then into single values, and the first error ends the parse. A bit's
 * position is the value less the field's bit offset. A moment must match all the fields, day of
 * month and day of week together. No time zone is applied, so a caller wanting local time shifts
 * the epoch seconds beforehand.
 */
#include "cron/schedule.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <chrono>
#include <span>
#include <vector>

#include "text/utf8.hpp"

namespace corvane::cron {
namespace {

constexpr std::array<std::string_view, 12> month_names = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> weekday_names = {"SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"};

struct Field {
  std::string_view name;
  unsigned min;
  unsigned max;
  unsigned bit_offset;  // the value that the first bit stands for
  std::span<const std::string_view> names = {};
  unsigned first_named = 0;  // the value of names[0]
};

constexpr Field seconds_field{"seconds", 0, 59, 0};
constexpr Field minutes_field{"minutes", 0, 59, 0};
constexpr Field hours_field{"hours", 0, 23, 0};
constexpr Field days_field{"days of month", 1, 31, 0};
constexpr Field months_field{"months", 1, 12, 0, month_names, 1};
// Sunday may be written as 0 or 7, so this field needs eight bits; parse folds bit 7 into bit 0.
constexpr Field weekdays_field{"days of week", 0, 7, 0, weekday_names, 0};
// The offset keeps the bitset small: 1970 is bit 0 and 2099 is bit 129.
constexpr Field years_field{"years", 1970, 2099, 1970};

struct Shorthand {
  std::string_view name;
  std::string_view expression;
};
constexpr std::array<Shorthand, 7> shorthands = {{{"@yearly", "0 0 0 1 1 *"},
                                                  {"@annually", "0 0 0 1 1 *"},
                                                  {"@monthly", "0 0 0 1 * *"},
                                                  {"@weekly", "0 0 0 * * 0"},
                                                  {"@daily", "0 0 0 * * *"},
                                                  {"@midnight", "0 0 0 * * *"},
                                                  {"@hourly", "0 0 * * * *"}}};

// The whole text must be a number that fits: a sign, trailing characters, empty text and overflow
// all give nullopt.
std::optional<unsigned> digits(std::string_view text) {
  unsigned value = 0;
  const char* end = text.data() + text.size();
  auto [stop, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc() || stop != end) return std::nullopt;
  return value;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

Result<unsigned> field_value(std::string_view text, const Field& field) {
  std::optional<unsigned> value = digits(text);
  // Names are tried only when the text is not a number. "tue" matches index 2 and gives 0 + 2 = 2,
  // while "JAN" gives 1 + 0 = 1.
  for (std::size_t i = 0; !value && i < field.names.size(); ++i) {
    if (iequals(text, field.names[i])) value = field.first_named + static_cast<unsigned>(i);
  }
  if (!value) return fail(fmt::format("cron: \"{}\" is not a value of {}", text, field.name));
  if (*value < field.min || *value > field.max) {
    return fail(fmt::format("cron: {} lies outside {}..{} for {}", *value, field.min, field.max, field.name));
  }
  return *value;
}

template <std::size_t N>
Status add_item(std::bitset<N>& bits, std::string_view item, const Field& field) {
  // Held in 64 bits so that adding a huge step ends the loop below: in 32 bits, 1 + 4294967295
  // would wrap to 0 and carry on.
  std::uint64_t step = 1;
  const std::size_t slash = item.find('/');
  const bool stepped = slash != std::string_view::npos;
  if (stepped) {
    auto given = digits(item.substr(slash + 1));
    if (!given || *given == 0) return fail(fmt::format("cron: bad step in \"{}\" of {}", item, field.name));
    step = *given;
    item = item.substr(0, slash);
  }
  unsigned low = field.min;
  unsigned high = field.max;
  if (item != "*") {
    const std::size_t dash = item.find('-');
    auto first = field_value(item.substr(0, dash), field);
    if (!first) return std::move(first).failure();
    low = *first;
    // A start with a step but no end runs up to the field's maximum.
    high = stepped ? field.max : low;
    if (dash != std::string_view::npos) {
      auto last = field_value(item.substr(dash + 1), field);
      if (!last) return std::move(last).failure();
      high = *last;
    }
    // Ranges do not wrap around: "FRI-SUN" is 5 to 0 and fails, whereas "FRI-7" covers Friday to
    // Sunday.
    if (low > high) return fail(fmt::format("cron: the range \"{}\" of {} runs backwards", item, field.name));
  }
  for (std::uint64_t value = low; value <= high; value += step) bits.set(value - field.bit_offset);
  return {};
}

template <std::size_t N>
Result<std::bitset<N>> parse_field(std::string_view text, const Field& field) {
  std::bitset<N> bits;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    // An empty piece, as in "1,,2", is passed on too and fails there because it is no value.
    auto added = add_item(bits, text.substr(start, comma - start), field);
    if (!added) return std::move(added).failure();
    if (comma == std::string_view::npos) return bits;
    start = comma + 1;
  }
}

// N is deduced from the target bitset, which changes only when the whole field has parsed.
template <std::size_t N>
Status read_field(std::bitset<N>& bits, std::string_view text, const Field& field) {
  auto parsed = parse_field<N>(text, field);
  if (!parsed) return std::move(parsed).failure();
  bits = *parsed;
  return {};
}

}  // namespace

DateTime civil_time(std::int64_t epoch_seconds) noexcept {
  using namespace std::chrono;
  std::int64_t day_count = epoch_seconds / 86400;
  std::int64_t second_of_day = epoch_seconds % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1, day 0
  // and second -1 become day -1 and second 86399, which is 1969-12-31 23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day_count;
  }
  const sys_days day{days(day_count)};
  const year_month_day date{day};
  return DateTime{.year = static_cast<int>(date.year()),
                  .month = static_cast<unsigned>(date.month()),
                  .day = static_cast<unsigned>(date.day()),
                  .hour = static_cast<unsigned>(second_of_day / 3600),
                  .minute = static_cast<unsigned>(second_of_day / 60 % 60),
                  .second = static_cast<unsigned>(second_of_day % 60),
                  .weekday = weekday(day).c_encoding()};
}

Result<Schedule> Schedule::parse(std::string_view expression) {
  const std::vector<std::string_view> fields = text::split_white_space(expression);
  if (fields.size() == 1) {
    for (const Shorthand& shorthand : shorthands) {
      // The comparison is exact, so "@Daily" falls through and fails on its field count. The
      // recursion goes one level deep, as each stored expression has six fields.
      if (fields[0] == shorthand.name) return parse(shorthand.expression);
    }
  }
  if (fields.size() != 6 && fields.size() != 7) {
    return fail(fmt::format("cron: {} fields where 6 or 7 are expected", fields.size()));
  }
  Schedule schedule;
  Status read = read_field(schedule.seconds_, fields[0], seconds_field);
  if (read) read = read_field(schedule.minutes_, fields[1], minutes_field);
  if (read) read = read_field(schedule.hours_, fields[2], hours_field);
  if (read) read = read_field(schedule.days_, fields[3], days_field);
  if (read) read = read_field(schedule.months_, fields[4], months_field);
  if (read) read = read_field(schedule.weekdays_, fields[5], weekdays_field);
  // years_ is filled only when a seventh field is given; left empty, it admits any year.
  if (read && fields.size() == 7) read = read_field(schedule.years_.emplace(), fields[6], years_field);
  if (!read) return std::move(read).failure();
  // civil_time numbers Sunday 0, so without this a schedule written with 7 would miss it.
  if (schedule.weekdays_.test(7)) schedule.weekdays_.set(0);
  return schedule;
}

bool Schedule::includes(const DateTime& moment) const noexcept {
  // The range check must come before the test: std::bitset::test throws on a position out of
  // range, and an exception leaving this noexcept function would end the process.
  const bool year_admitted = !years_ || (moment.year >= first_year && moment.year <= last_year &&
                                         years_->test(static_cast<std::size_t>(moment.year - first_year)));
  return year_admitted && seconds_.test(moment.second) && minutes_.test(moment.minute) &&
         hours_.test(moment.hour) && days_.test(moment.day) && months_.test(moment.month) &&
         weekdays_.test(moment.weekday);
}

}  // namespace corvane::cron
