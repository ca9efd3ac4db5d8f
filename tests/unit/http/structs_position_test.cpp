/*
 * Checks two different structs named PositionData against the same texts, then the id records and
 * the lifetime query used for statistics. Each view picks the keys it needs and skips the others,
 * so one text may satisfy one view and fail the other. The later tests compare exact messages, and
 * show how an id record gathers its remaining keys into one object.
 */
#include <gtest/gtest.h>

#include "http/structs/statistics.hpp"
#include "json/json.hpp"
#include "redis/position.hpp"

namespace corvane {
namespace {

TEST(PositionViews, EachViewTakesOnlyItsOwnKeys) {
  struct Case {
    std::string_view text;
    bool copy_view;
    bool statistics_view;
  };
  // The first view needs battery and ts, the second area, fence and ts. So a null battery stops
  // just the first, and an area of 65536, one above 16 bits, just the second. Rows holding only
  // battery and ts fail the second view in any case. In array form the length decides: two
  // elements suit the first view, three the second. Text after the closing brace fails both.
  const Case cases[] = {
      {R"({"battery":5,"ts":1,"area":2,"fence":3,"lng":[1,{"x":2}]})", true, true},
      {R"({"battery":null,"ts":1,"area":2,"fence":3})", false, true},
      {R"({"battery":5,"ts":1,"area":65536,"fence":3})", true, false},
      {R"({"battery":5,"ts":1,"area":2})", true, false},
      {R"({"ts":1,"area":2,"fence":3})", false, true},
      {R"({"battery":256,"ts":1})", false, false},
      {R"({"battery":-1,"ts":1})", false, false},
      {R"({"battery":"5","ts":1})", false, false},
      {R"({"battery":5,"ts":1.5})", false, false},
      {R"({"battery":5,"battery":5,"ts":1})", false, false},
      {R"([5,1])", true, false},
      {R"([2,3,1])", false, true},
      {R"({"battery":5,"ts":1} x)", false, false},
  };
  for (const auto& c : cases) {
    // The cast reduces a result to success or failure. Values and messages are not compared here.
    EXPECT_EQ(static_cast<bool>(json::read<redis::PositionData>(c.text)), c.copy_view) << c.text;
    EXPECT_EQ(static_cast<bool>(json::read<http::statistics::PositionData>(c.text)), c.statistics_view)
        << c.text;
  }
}

TEST(IdValueReading, RestHoldsEveryOtherKey) {
  // id is taken out and the other keys go into rest. A repeated name is kept once with its last
  // value, "B", because rest is a JSON object, not a set of declared fields.
  auto list = json::read<std::vector<http::statistics::IdValue>>(
      R"([{"id":1,"name":"A","name":"B","color":[1]},{"id":65535}])");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ((*list)[0].id, 1);
  EXPECT_EQ(json::write((*list)[0].rest), R"({"color":[1],"name":"B"})");
  // With nothing left over, rest is an empty object and not null, so as_object can be called on
  // it.
  EXPECT_TRUE((*list)[1].rest.as_object().empty());
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // id itself is still a strict field: a repeat is refused, and 65536 is above the u16 range. A
  // record that collects extra keys has no array form, so [1] is refused at its opening bracket,
  // column 2.
  const Case cases[] = {
      {R"([{"id":1},{"id":"2"}])", "invalid type: string \"2\", expected u16 at line 1 column 19"},
      {R"([{"name":"x"}])", "missing field `id` at line 1 column 13"},
      {R"([{"id":1,"id":2}])", "duplicate field `id` at line 1 column 13"},
      {R"([{"id":65536}])", "invalid value: integer `65536`, expected u16 at line 1 column 12"},
      {R"([[1]])", "invalid type: sequence, expected struct IdValue at line 1 column 2"},
  };
  for (const auto& c : cases) {
    auto r = json::read<std::vector<http::statistics::IdValue>>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

TEST(OnlinesQueryReading, LifetimeIsARequiredSignedInteger) {
  EXPECT_EQ(json::read_query<http::statistics::OnlinesQuery>("lifetime_s=-30")->lifetime_s, -30);
  // %2B is a real plus sign, which the number reader accepts. A bare + decodes to a space, so
  // lifetime_s=+30 in the table below becomes " 30" and fails.
  EXPECT_EQ(json::read_query<http::statistics::OnlinesQuery>("lifetime_s=%2B30")->lifetime_s, 30);
  struct Case {
    std::string_view query;
    std::string_view error;
  };
  // An absent key is a missing field, while an empty value or a lone minus is an invalid number.
  // Twenty nines exceed the i64 range and are refused, not clamped.
  const Case cases[] = {
      {"", "missing field `lifetime_s`"},
      {"lifetime_s=1.5", "invalid value for `lifetime_s`: string \"1.5\", expected i64"},
      {"lifetime_s=+30", "invalid value for `lifetime_s`: string \" 30\", expected i64"},
      {"lifetime_s=99999999999999999999",
       "invalid value for `lifetime_s`: string \"99999999999999999999\", expected i64"},
      {"lifetime_s=", "invalid value for `lifetime_s`: string \"\", expected i64"},
      {"lifetime_s=-", "invalid value for `lifetime_s`: string \"-\", expected i64"},
  };
  for (const auto& c : cases) {
    auto r = json::read_query<http::statistics::OnlinesQuery>(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message(), c.error) << c.query;
  }
}

}  // namespace
}  // namespace corvane
