/*
 * Checks how a filter specification decides which log lines pass, and the exact text of a
 * formatted line. The filter tests parse a spec and ask the result about level and target pairs,
 * mostly through one shared helper. The formatting tests share a fixture that fixes the time zone
 * and the instant, so whole lines can be compared as strings.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

namespace corvane::log {
namespace {

// One question to a filter and its expected answer. The target is only a view, so it must point at
// text that outlives the case, as literals do.
struct Case {
  Level level;
  std::string_view target;
  bool passes;
};

// Fits only well-formed specs, since a single notice fails the test; the cases are still checked
// after that.
void expect_filter(std::string_view spec, const std::vector<Case>& cases) {
  const auto parsed = parse_filter(spec);
  EXPECT_TRUE(parsed.notices.empty()) << spec;
  for (const auto& c : cases) {
    EXPECT_EQ(parsed.filter.enabled(c.level, c.target), c.passes)
        << "CVN_LOG=" << spec << " level " << static_cast<int>(c.level) << " target " << c.target;
  }
}

TEST(LogFilter, PassesOnlyErrorsWithoutDirectives) {
  // The last spec has a path but an unknown level, so it is dropped and leaves the same
  // errors-only default as the empty ones.
  for (std::string_view spec : {"", " ", ",", "nonsense=loud"}) {
    const auto filter = parse_filter(spec).filter;
    EXPECT_TRUE(filter.enabled(Level::Error, "corvane::redis")) << spec;
    EXPECT_FALSE(filter.enabled(Level::Warn, "corvane::redis")) << spec;
    EXPECT_FALSE(filter.enabled(Level::Info, "corvane")) << spec;
  }
}

TEST(LogFilter, ALevelAloneSetsEverything) {
  expect_filter("info", {{Level::Info, "corvane::http", true},
                         {Level::Info, "anything", true},
                         {Level::Debug, "corvane::http", false}});
  // Level names are read in any case, and "off" silences even errors.
  expect_filter("TRACE", {{Level::Trace, "x", true}});
  expect_filter("Off", {{Level::Error, "corvane", false}});
}

TEST(LogFilter, TheLongestMatchingPathWins) {
  // Paths match by whole segments: corvane::http::ssex is not under corvane::http::sse and falls
  // back to corvane=info, while corvanex gets only the bare warn.
  expect_filter("warn,corvane=info,corvane::redis=trace,corvane::http::sse=off",
                {{Level::Info, "corvane", true},
                 {Level::Debug, "corvane", false},
                 {Level::Info, "corvane::http", true},
                 {Level::Trace, "corvane::redis", true},
                 {Level::Trace, "corvane::redis::pool", true},
                 {Level::Error, "corvane::http::sse", false},
                 {Level::Info, "corvane::http::ssex", true},
                 {Level::Info, "corvanex", false},
                 {Level::Warn, "other", true},
                 {Level::Info, "other", false}});
}

TEST(LogFilter, APathAloneEnablesEveryLevelBelowIt) {
  // A bare path counts as trace; targets outside it keep the errors-only default.
  expect_filter("corvane::clickhouse", {{Level::Trace, "corvane::clickhouse", true},
                                        {Level::Trace, "corvane::clickhouse::client", true},
                                        {Level::Info, "corvane::redis", false},
                                        {Level::Error, "corvane::redis", true}});
}

TEST(LogFilter, ALaterDirectiveForThePathReplacesAnEarlierOne) {
  expect_filter("corvane=trace,corvane=warn",
                {{Level::Info, "corvane", false}, {Level::Warn, "corvane", true}});
}

TEST(LogFilter, SkipsMalformedDirectivesWithANotice) {
  // Only the first of the six directives is valid. The bad corvane=loud does not disturb the
  // earlier corvane=info, and notices come in the order of the spec.
  const auto parsed = parse_filter("corvane=info,corvane=loud, =debug,a b,corvane:::x=info,::x");
  EXPECT_TRUE(parsed.filter.enabled(Level::Info, "corvane::s3"));
  EXPECT_FALSE(parsed.filter.enabled(Level::Debug, "corvane::s3"));
  // Must stop the test on a mismatch, as the lines below index into the notices.
  ASSERT_EQ(parsed.notices.size(), 5u);
  EXPECT_NE(parsed.notices[0].find("corvane=loud"), std::string::npos);
  EXPECT_NE(parsed.notices[1].find("=debug"), std::string::npos);
}

class LogLine : public ::testing::Test {
 protected:
  // Changes the zone for the whole process and does not restore it; tzset makes the C library take
  // up the new value.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  // 2024-02-29 13:05:09.007 UTC
  std::chrono::system_clock::time_point at =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1709211909007));
};

TEST_F(LogLine, HasTimeLevelModuleAndMessage) {
  // The level is padded on the left to five characters, hence two spaces before INFO and one
  // before ERROR.
  EXPECT_EQ(format_line(Level::Info, "corvane::redis", "Initializing Redis...", at, false),
            "2024-02-29 13:05:09.007  INFO corvane::redis: Initializing Redis...\n");
  EXPECT_EQ(format_line(Level::Error, "corvane::http", "x", at, false),
            "2024-02-29 13:05:09.007 ERROR corvane::http: x\n");
  EXPECT_EQ(format_line(Level::Warn, "m", "x", at, false), "2024-02-29 13:05:09.007  WARN m: x\n");
  EXPECT_EQ(format_line(Level::Debug, "m", "x", at, false), "2024-02-29 13:05:09.007 DEBUG m: x\n");
  EXPECT_EQ(format_line(Level::Trace, "m", "x", at, false), "2024-02-29 13:05:09.007 TRACE m: x\n");
}

TEST_F(LogLine, NoMessageCanStartALineOfItsOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Machine M1 not found\n2026-01-01 00:00:00.000  INFO corvane::http::record: Inserted card binding "
       "record",
       R"(Machine M1 not found\n2026-01-01 00:00:00.000  INFO corvane::http::record: Inserted card binding record)"},
      {"M1\r\nSet-Cookie: a=b", R"(M1\r\nSet-Cookie: a=b)"},
      {"a\tb\x1b[31mred\x7f", R"(a\tb\u{1b}[31mred\u{7f})"},
      {std::string("nul\0\x01\x1f", 6), R"(nul\0\u{1}\u{1f})"},
      {"\n", R"(\n)"},
      // Printable text is written as it is, backslashes and non-ASCII text included.
      {R"(say "hi" \n)", R"(say "hi" \n)"},
      {"请取卡 \u00e9\u0301 \U0001f600", "请取卡 \u00e9\u0301 \U0001f600"},
      {"bad\xff", "bad\xff"}};
  for (const auto& [message, written] : cases) {
    EXPECT_EQ(format_line(Level::Error, "corvane::http::machines", message, at, false),
              "2024-02-29 13:05:09.007 ERROR corvane::http::machines: " + written + "\n")
        << written;
  }
  // Colour codes added by the formatter stay raw while the message is still escaped.
  EXPECT_EQ(format_line(Level::Info, "m", "a\nb", at, true),
            "\x1b[2m2024-02-29 13:05:09.007\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mm:\x1b[0m a\\nb\n");
}

TEST_F(LogLine, ColoursTheLevelAndDimsTimeAndModule) {
  // The padding lies inside the coloured part, and the message follows the last reset uncoloured.
  EXPECT_EQ(format_line(Level::Info, "corvane::redis", "up", at, true),
            "\x1b[2m2024-02-29 13:05:09.007\x1b[0m \x1b[32m INFO\x1b[0m \x1b[2mcorvane::redis:\x1b[0m up\n");
  EXPECT_NE(format_line(Level::Error, "m", "x", at, true).find("\x1b[31mERROR"), std::string::npos);
}

}  // namespace
}  // namespace corvane::log
