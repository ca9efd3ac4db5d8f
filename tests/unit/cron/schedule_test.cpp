#include "cron/schedule.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace corvane::cron {
namespace {

DateTime at(int y, unsigned mo, unsigned d, unsigned h, unsigned mi, unsigned s) {
  using namespace std::chrono;
  const sys_days day{year(y) / month(mo) / std::chrono::day(d)};
  return civil_time(day.time_since_epoch().count() * 86400 + h * 3600 + mi * 60 + s);
}

TEST(CivilTime, CountsWeekdaysFromSundayAndFloorsBeforeTheEpoch) {
  const DateTime moment = civil_time(1709555415);  // 2024-03-04 12:30:15 UTC, a Monday
  EXPECT_EQ(moment.year, 2024);
  EXPECT_EQ(moment.month, 3u);
  EXPECT_EQ(moment.day, 4u);
  EXPECT_EQ(moment.hour, 12u);
  EXPECT_EQ(moment.minute, 30u);
  EXPECT_EQ(moment.second, 15u);
  EXPECT_EQ(moment.weekday, 1u);
  const DateTime before = civil_time(-1);
  EXPECT_EQ(before.year, 1969);
  EXPECT_EQ(before.day, 31u);
  EXPECT_EQ(before.second, 59u);
  EXPECT_EQ(before.weekday, 3u);
}

TEST(CronSchedule, ReadsListsRangesStepsAndNames) {
  struct Case {
    std::string_view expression;
    DateTime moment;
    bool included;
  };
  const DateTime monday = at(2024, 3, 4, 12, 30, 15);
  const Case cases[] = {
      {"* * * * * *", monday, true},
      {"15 30 12 4 3 1", monday, true},
      {"15 30 12 4 3 1 2024", monday, true},
      {"15 30 12 4 3 1 2023,2025", monday, false},
      {"15 30 12 4 3 1 2020-2030/2", monday, true},
      {"16 30 12 4 3 1", monday, false},
      {"0,15,45 * * * * *", monday, true},
      {"0,14,45 * * * * *", monday, false},
      {"10-20 * * * * *", monday, true},
      {"*/15 * * * * *", monday, true},
      {"*/10 * * * * *", monday, false},
      {"5/10 * * * * *", monday, true},
      {"5/10 25 * * * *", monday, false},
      {"0-30/5 * * * * *", monday, true},
      {"* * * * MAR *", monday, true},
      {"* * * * jan-feb *", monday, false},
      {"* * * * Jan,Mar *", monday, true},
      {"* * * * * MON-FRI", monday, true},
      {"* * * * * SAT,SUN", monday, false},
      {"* * * * * 0", at(2024, 3, 3, 0, 0, 0), true},
      {"* * * * * 7", at(2024, 3, 3, 0, 0, 0), true},
      {"* * * * * 5-7", at(2024, 3, 3, 0, 0, 0), true},
      {"* * * * * 5-7", monday, false},
      // Days of month and weekdays must both admit the moment.
      {"* * * 4 * SUN", monday, false},
      {"* * * 29 2 *", at(2024, 2, 29, 0, 0, 0), true},
      {"@yearly", at(2025, 1, 1, 0, 0, 0), true},
      {"@annually", at(2025, 1, 1, 0, 0, 1), false},
      {"@monthly", at(2025, 7, 1, 0, 0, 0), true},
      {"@weekly", at(2024, 3, 3, 0, 0, 0), true},
      {"@weekly", at(2024, 3, 4, 0, 0, 0), false},
      {"@daily", at(2024, 3, 4, 0, 0, 0), true},
      {"@midnight", at(2024, 3, 4, 0, 1, 0), false},
      {"@hourly", at(2024, 3, 4, 13, 0, 0), true},
      {"@hourly", at(2024, 3, 4, 13, 1, 0), false},
      {"  0\t0 0 * * *  ", at(2024, 3, 4, 0, 0, 0), true},
  };
  for (const Case& c : cases) {
    auto schedule = Schedule::parse(c.expression);
    ASSERT_TRUE(schedule) << c.expression << ": " << schedule.error().message();
    EXPECT_EQ(schedule->includes(c.moment), c.included) << c.expression;
  }
}

TEST(CronSchedule, YearsOutsideItsFieldOnlyPassWithoutOne) {
  auto every_year = Schedule::parse("* * * * * *");
  ASSERT_TRUE(every_year);
  EXPECT_TRUE(every_year->includes(at(1900, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(every_year->includes(at(3000, 1, 1, 0, 0, 0)));
  auto some_years = Schedule::parse("* * * * * * 1970-2099");
  ASSERT_TRUE(some_years);
  EXPECT_FALSE(some_years->includes(at(1900, 1, 1, 0, 0, 0)));
}

TEST(CronSchedule, RefusesWhatDoesNotRead) {
  for (std::string_view expression : {
           "",
           "* * * * *",
           "* * * * * * * *",
           "60 * * * * *",
           "* 60 * * * *",
           "* * 24 * * *",
           "* * * 0 * *",
           "* * * 32 * *",
           "* * * * 0 *",
           "* * * * 13 *",
           "* * * * * 8",
           "* * * * * * 1969",
           "* * * * * * 2100",
           "30-10 * * * * *",
           "*/0 * * * * *",
           "*/ * * * * *",
           "1,,2 * * * * *",
           "1, * * * * *",
           "-1 * * * * *",
           "+1 * * * * *",
           "1-2-3 * * * * *",
           "* * * * JANUARY *",
           "* * * * * MONDAY",
           "* * * * MON *",
           "* * * * * JAN",
           "? * * * * *",
           "@daily 1",
           "@DAILY",
           "@reboot",
       }) {
    EXPECT_FALSE(Schedule::parse(expression)) << '"' << expression << '"';
  }
}

}  // namespace
}  // namespace corvane::cron
