#pragma once

#include <bitset>
#include <cstdint>
#include <optional>
#include <string_view>

#include "result.hpp"

// Cron expressions with a seconds field first:
//
//   seconds minutes hours days-of-month months days-of-week [years]
//
// Each field is "*" or a ","-separated list of items; an item is a value, a range "a-b", or
// either of them or "*" followed by a step "/n" (a value with a step runs to the field's
// end). Months take JAN..DEC and weekdays SUN..SAT, in any case; weekdays count from Sunday
// 0, and 7 is Sunday too. Years run from 1970 to 2099. A schedule admits a moment when every
// field admits its part of it, days of month and weekdays alike. The shorthands @yearly
// (@annually), @monthly, @weekly, @daily (@midnight) and @hourly stand for their schedules.
namespace corvane::cron {

// A wall-clock moment, already in the zone the schedule is read in.
struct DateTime {
  int year = 1970;
  unsigned month = 1;  // 1..12
  unsigned day = 1;    // 1..31
  unsigned hour = 0;
  unsigned minute = 0;
  unsigned second = 0;
  unsigned weekday = 4;  // 0 = Sunday
};

// The wall-clock moment of whole seconds since the epoch; valid for the years -32767..32767.
DateTime civil_time(std::int64_t epoch_seconds) noexcept;

class Schedule {
 public:
  static Result<Schedule> parse(std::string_view expression);

  bool includes(const DateTime& moment) const noexcept;

 private:
  static constexpr int first_year = 1970;
  static constexpr int last_year = 2099;

  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;
  std::bitset<13> months_;
  std::bitset<8> weekdays_;
  std::optional<std::bitset<last_year - first_year + 1>> years_;  // none: every year
};

}  // namespace corvane::cron
