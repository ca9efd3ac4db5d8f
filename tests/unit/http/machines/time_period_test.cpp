/*
 * Checks within_time_period, which decides whether a moment falls inside a period given as text.
 * The number of tokens picks the reading: empty text admits, one token is a range of instants,
 * three are a window of clock time, weekdays and dates, and other counts are schedules separated
 * by semicolons. Windows and schedules are judged in local time, the UTC moment shifted by the
 * zone in hours, while a range carries its own offsets. Text that cannot be read refuses.
 */
#include "http/machines/time_period.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>

namespace corvane::http::machines {
namespace {

// Epoch milliseconds of a UTC moment.
std::int64_t utc(int y, unsigned mo, unsigned d, int h, int mi = 0, int s = 0, int ms = 0) {
  using namespace std::chrono;
  // The parameter d would not clash, but std::chrono::day is spelled out because the variable day
  // being declared hides the type's name here.
  const sys_days day{year(y) / month(mo) / std::chrono::day(d)};
  return duration_cast<milliseconds>((day + hours(h) + minutes(mi) + seconds(s)).time_since_epoch()).count() +
         ms;
}

struct Case {
  std::string_view text;
  std::int64_t now;
  std::int32_t zone;
  bool admitted;
};

// The message repeats text, moment and zone, since a failure is reported at this one line for
// every table.
void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(within_time_period(c.now, c.zone, c.text), c.admitted)
        << '"' << c.text << "\" at " << c.now << " ms, zone " << c.zone;
  }
}

// 2024-03-04 is a Monday; with zone 0 local time is UTC.
const std::int64_t monday_noon = utc(2024, 3, 4, 12);

// Empty text is accepted before the zone is looked at, so even zone 24 passes, whereas a lone
// blank is not empty and is refused. Zones run from -23 to 23. The extreme moments are refused
// even with three stars.
TEST(TimePeriod, EmptyTextAdmitsAndZoneMustLieWithinADay) {
  expect_cases({
      {"", monday_noon, 24, true},
      {"", monday_noon, 0, true},
      {" ", monday_noon, 0, false},
      {"\t\n", monday_noon, 0, false},
      {"* * *", monday_noon, 24, false},
      {"* * *", monday_noon, -24, false},
      {"* * *", monday_noon, 23, true},
      {"* * *", monday_noon, -23, true},
      {"* * *", std::numeric_limits<std::int64_t>::max(), 0, false},
      {"* * *", std::numeric_limits<std::int64_t>::min(), 0, false},
  });
}

// Clock texts compare as numbers with the colons dropped: 08:00:00 is 80000 and 18:00:00 is
// 180000, both ends included. So 08:30~17:00 means 830 to 1700, which holds 00:10:00 as 1000 but
// not 09:00:00 as 90000. A window does not wrap past midnight, as no number is both at least
// 220000 and at most 60000. 4294967296 is 2^32, one past the unsigned 32-bit range.
TEST(TimePeriod, TimeWindowComparesTheClockDigits) {
  expect_cases({
      // 08:30 reads as 830, that is 00:08:30.
      {"08:30~17:00 * *", utc(2024, 3, 4, 0, 10), 0, true},
      {"08:30~17:00 * *", utc(2024, 3, 4, 9), 0, false},
      {"08:00:00~18:00:00 * *", utc(2024, 3, 4, 8), 0, true},
      {"08:00:00~18:00:00 * *", utc(2024, 3, 4, 7, 59, 59), 0, false},
      {"08:00:00~18:00:00 * *", utc(2024, 3, 4, 18), 0, true},
      {"08:00:00~18:00:00 * *", utc(2024, 3, 4, 18, 0, 1), 0, false},
      {"8:00:00~* * *", utc(2024, 3, 4, 8), 0, true},
      {"*~8:00:00 * *", utc(2024, 3, 4, 8, 0, 1), 0, false},
      {"+8:00:00~* * *", utc(2024, 3, 4, 8), 0, true},
      {"*~* * *", utc(2024, 3, 4, 3), 0, true},
      {"22:00:00~06:00:00 * *", utc(2024, 3, 4, 23), 0, false},
      {"22:00:00~06:00:00 * *", utc(2024, 3, 4, 1), 0, false},
      {"08:00:00 * *", utc(2024, 3, 4, 8), 0, false},
      {"08:00:00~09:00:00~10:00:00 * *", utc(2024, 3, 4, 9), 0, false},
      {"8h~* * *", utc(2024, 3, 4, 9), 0, false},
      {"~09:00:00 * *", utc(2024, 3, 4, 8), 0, false},
      {"-1~* * *", utc(2024, 3, 4, 8), 0, false},
      {"*~4294967296 * *", utc(2024, 3, 4, 8), 0, false},
      // 18:00 local with zone 8 is 10:00 UTC.
      {"09:00:00~17:00:00 * *", utc(2024, 3, 4, 10), 8, false},
      {"09:00:00~17:00:00 * *", utc(2024, 3, 4, 8), 8, true},
  });
}

// A day is admitted when its digit, 0 for Sunday to 6 for Saturday, occurs in the field, so 12345
// and 1,3,5 work alike without need of commas. Names and 7 for Sunday match nothing.
TEST(TimePeriod, WeekdaysAreDigitsFromSunday) {
  const std::int64_t sunday = utc(2024, 3, 3, 12);
  const std::int64_t wednesday = utc(2024, 3, 6, 12);
  expect_cases({
      {"* 0 *", sunday, 0, true},
      {"* 0 *", monday_noon, 0, false},
      {"* 7 *", sunday, 0, false},
      {"* 1,3,5 *", wednesday, 0, true},
      {"* 1,3,5 *", utc(2024, 3, 5, 12), 0, false},
      {"* Mon *", monday_noon, 0, false},
      {"* 12345 *", monday_noon, 0, true},
      // 2024-03-05 20:00 UTC is Wednesday 2024-03-06 04:00 at zone 8, and still Tuesday at zone 0.
      {"* 3 *", utc(2024, 3, 5, 20), 8, true},
      {"* 2 *", utc(2024, 3, 5, 20), 8, false},
      {"* 2 *", utc(2024, 3, 5, 20), 0, true},
      // ...and 2024-03-06 03:00 UTC is Tuesday 22:00 at zone -5.
      {"* 2 *", utc(2024, 3, 6, 3), -5, true},
  });
}

// Dates compare as numbers without the dashes: 2024-03-04 is 20240304, both ends included. An
// unpadded date is too small, so as a lower bound it admits and as an upper bound it refuses.
TEST(TimePeriod, DateWindowComparesTheDateDigits) {
  expect_cases({
      {"* * 2024-01-01~2024-12-31", monday_noon, 0, true},
      {"* * 2024-01-01~2024-12-31", utc(2025, 1, 1, 0), 0, false},
      {"* * 2024-03-04~2024-03-04", monday_noon, 0, true},
      // 2024-1-5 reads as 202415, below every eight-digit date.
      {"* * 2024-1-5~*", monday_noon, 0, true},
      {"* * *~2024-1-5", monday_noon, 0, false},
      {"* * 2024/01/01~*", monday_noon, 0, false},
      {"08:00:00~18:00:00 12345 2024-01-01~2024-12-31", monday_noon, 0, true},
      {"08:00:00~18:00:00 12345 2024-01-01~2024-12-31", utc(2024, 3, 3, 12), 0, false},
      // New Year in local time only.
      {"* * 2025-01-01~*", utc(2024, 12, 31, 20), 8, true},
  });
}

// The ideographic and the no-break space separate tokens as well, and runs of white space count as
// one.
TEST(TimePeriod, TokensSplitAtUnicodeWhiteSpace) {
  expect_cases({
      {"*\u3000*\u00a0*", monday_noon, 0, true},
      {"  *  \t* \n * ", monday_noon, 0, true},
      // Two tokens are a schedule, and do not read as one.
      {"08:00:00~18:00:00 12345", monday_noon, 0, false},
  });
}

TEST(TimePeriod, RangeComparesInstantsInTheirOwnOffsets) {
  expect_cases({
      {"2024-05-01T08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 1, 0), 0, true},
      {"2024-05-01T08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 4, 30, 23, 59, 59, 999), 0, false},
      {"2024-05-01T08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 31, 12, 0, 0, 999), 0, true},
      {"2024-05-01T08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 31, 12, 0, 1), 0, false},
      // The zone plays no part.
      {"2024-05-01T08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 1, 0), -23, true},
      {"2024-05-01T08:00:00+08:00~2024-05-01T01:00:00+00:00", utc(2024, 5, 1, 0, 30), 0, true},
      {"2024-05-01T00:00:00-02:30~*", utc(2024, 5, 1, 2, 30), 0, false},
      {"2024-05-01T00:00:00-02:30~2024-05-01T02:30:00+00:00", utc(2024, 5, 1, 2, 30), 0, true},
      {"2024-05-31T20:00:00+08:00~2024-05-01T08:00:00+08:00", utc(2024, 5, 10, 0), 0, false},
      {"2024-05-01T08:00:00+08:00", utc(2024, 5, 10, 0), 0, false},
      {"2024-05-01T08:00:00+08:00~2024-05-31T20:00:00+08:00~2024-06-01T00:00:00+08:00", utc(2024, 5, 10, 0),
       0, false},
      {"2024-05-01T08:00:00Z~2024-05-31T20:00:00Z", utc(2024, 5, 10, 0), 0, false},
      {"2024-05-01 08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 10, 0), 0, false},
      {"2024-02-30T08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 10, 0), 0, false},
      {"2024-05-01T24:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 10, 0), 0, false},
      {"2024-5-01T08:00:00+08:00~2024-05-31T20:00:00+08:00", utc(2024, 5, 10, 0), 0, false},
  });
}

// Fields start with seconds, and a seventh may give the year. One matching schedule is enough, and
// one that cannot be read is skipped. The match is to the second: with 0 in front, 09:15:00 passes
// and 09:15:01 does not. Hours 8-17 include 17:59, which is 09:59 UTC at zone 8. The blank in
// "@daily ;" makes two tokens and so leads to the schedule reading.
TEST(TimePeriod, SchedulesAdmitTheUnionOfTheirMoments) {
  // At zone 8, 01:15 UTC is 09:15 local.
  expect_cases({
      {"0 * 8-17 * * *", utc(2024, 3, 4, 1, 15), 8, true},
      {"0 * 8-17 * * *", utc(2024, 3, 4, 1, 15, 1), 8, false},
      {"0 * 8-17 * * *", utc(2024, 3, 4, 9, 59), 8, true},
      {"0 * 8-17 * * *", utc(2024, 3, 4, 10), 8, false},
      {"0 * 8-17 * * *", utc(2024, 3, 4, 1, 15), 0, false},
      {"not a schedule;0 * 8-17 * * *", utc(2024, 3, 4, 1, 15), 8, true},
      {"0 * 20 * * *;* * 9 * * MON", utc(2024, 3, 4, 1, 15, 31), 8, true},
      {"0 * 20 * * *;* * 9 * * TUE", utc(2024, 3, 4, 1, 15, 31), 8, false},
      {";", utc(2024, 3, 4, 1), 8, false},
      // A shorthand alone is one token, so it is read as a range.
      {"@daily", utc(2024, 3, 3, 16), 8, false},
      {"@daily ;", utc(2024, 3, 3, 16), 8, true},
      {"@daily ;", utc(2024, 3, 3, 16, 0, 1), 8, false},
      {"* * * * * * 2024", monday_noon, 0, true},
      {"* * * * * * 2025", monday_noon, 0, false},
  });
}

}  // namespace
}  // namespace corvane::http::machines
