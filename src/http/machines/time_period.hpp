#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::http::machines {

// Whether the moment `now_ms` (UTC, epoch milliseconds) lies inside the period a user's
// `cron` text describes, read in the fixed zone of `zone_hours`. The text's form follows
// from its number of white-space-separated tokens:
//   3      "<time window> <weekday digits> <date window>", each "*" or "low~high" (either
//          side "*"), local time, bounds inclusive: "08:00:00~18:00:00 12345 2024-01-01~2024-12-31"
//   1      "<instant>~<instant>", each "%Y-%m-%dT%H:%M:%S%:z": "2024-05-01T08:00:00+08:00~..."
//   other  cron schedules with a seconds field, joined by ";", local time
// The empty text admits every moment; anything that does not read admits none.
bool within_time_period(std::int64_t now_ms, std::int32_t zone_hours, std::string_view text);

}  // namespace corvane::http::machines
