/*
 * Pins the exact JSON text that card, group and binding bodies give when read and written again,
 * and the messages given when reading fails. card_round_trip folds success and failure into one
 * string, so a single comparison covers values, defaults, field order and error position. The
 * group and binding tests parse first, then look into the members or write the records back, both
 * directly and through a JSON value.
 */
#include <gtest/gtest.h>

#include "http/structs/binding.hpp"
#include "http/structs/card.hpp"
#include "http/structs/group.hpp"
#include "json/json.hpp"

namespace corvane::http {
namespace {

// A failed read comes back as "error: " plus the message. JSON text cannot begin that way, so a
// failure can't be mistaken for written output.
std::string card_round_trip(std::string_view text) {
  auto c = json::read<card::Card>(text);
  return c ? json::write(*c) : "error: " + c.error().message();
}

TEST(CardReading, ExtraDefaultsToAnEmptyObjectBatteryIsOptional) {
  EXPECT_EQ(card_round_trip(R"({"group":"","mac":1,"timestamp":2})"),
            R"({"group":"","mac":1,"battery":null,"timestamp":2,"extra":{}})");
  // An explicit null for extra stays null, while the missing one above became {}. For battery the
  // two forms give the same null.
  EXPECT_EQ(card_round_trip(R"({"group":"g","mac":1,"battery":null,"timestamp":2,"extra":null})"),
            R"({"group":"g","mac":1,"battery":null,"timestamp":2,"extra":null})");
  // 18446744073709551615 is the largest u64 and 255 the largest u8, so both limits must pass
  // unchanged. The array shows that extra need not be an object.
  EXPECT_EQ(
      card_round_trip(R"({"group":"g","mac":18446744073709551615,"battery":255,"timestamp":2,"extra":[1]})"),
      R"({"group":"g","mac":18446744073709551615,"battery":255,"timestamp":2,"extra":[1]})");
  // The array form is positional. Four elements are enough because extra comes last and has a
  // default.
  EXPECT_EQ(card_round_trip(R"(["g",1,7,2])"),
            R"({"group":"g","mac":1,"battery":7,"timestamp":2,"extra":{}})");
  // Without a fourth element timestamp has no value, so reading fails. The message still counts 5
  // fields, although 4 would do.
  EXPECT_EQ(card_round_trip(R"(["g",1,7])"),
            "error: invalid length 3, expected struct Card with 5 elements at line 1 column 9");
  EXPECT_EQ(card_round_trip(R"({"group":"g","mac":-1,"timestamp":2})"),
            "error: invalid value: integer `-1`, expected u64 at line 1 column 21");
  EXPECT_EQ(card_round_trip(R"({"group":"g","mac":"1","timestamp":2})"),
            "error: invalid type: string \"1\", expected u64 at line 1 column 22");
  // 256 is one above the u8 range. Column 34 is the last digit of the number, so positions point
  // at the end of the offending token.
  EXPECT_EQ(card_round_trip(R"({"group":"g","mac":1,"battery":256,"timestamp":2})"),
            "error: invalid value: integer `256`, expected u8 at line 1 column 34");
  EXPECT_EQ(card_round_trip(R"({"group":null,"mac":1,"timestamp":2})"),
            "error: invalid type: null, expected a string at line 1 column 13");
}

TEST(SetCardReading, NullExtraMeansNotGiven) {
  auto items =
      json::read<std::vector<card::SetCard>>(R"([{"group":"g","mac":1,"extra":null},{"group":"g","mac":2}])");
  ASSERT_TRUE(items);
  // Unlike Card, null and a missing key both leave extra empty here, so a caller can't tell them
  // apart.
  EXPECT_FALSE((*items)[0].extra);
  EXPECT_FALSE((*items)[1].extra);
  // One bad element fails the whole list. Column 32 is the closing brace of the second object, the
  // first point where group is known to be missing.
  auto second_bad = json::read<std::vector<card::SetCard>>(R"([{"group":"g","mac":1},{"mac":2}])");
  ASSERT_FALSE(second_bad);
  EXPECT_EQ(second_bad.error().message(), "missing field `group` at line 1 column 32");
}

TEST(GroupList, OrderKeepsAFractionPartAndNoticeSortsKeys) {
  auto groups = json::read<std::vector<group::Group>>(
      R"([{"id":"1","name":"A","parent":"","order":3,"extra":null},{"id":"2","name":"B","parent":"1","order":0.5,"extra":{"c":1}}])");
  ASSERT_TRUE(groups) << groups.error().message();
  // order is a floating-point field, so the integer 3 is written back as 3.0.
  EXPECT_EQ(json::write(*groups), R"([{"id":"1","name":"A","parent":"","order":3.0,"extra":null},)"
                                  R"({"id":"2","name":"B","parent":"1","order":0.5,"extra":{"c":1}}])");
  // Going through a JSON value sorts the keys, while writing the struct directly keeps its field
  // order.
  EXPECT_EQ(json::write(json::to_value(*groups)),
            R"([{"extra":null,"id":"1","name":"A","order":3.0,"parent":""},)"
            R"({"extra":{"c":1},"id":"2","name":"B","order":0.5,"parent":"1"}])");
  EXPECT_EQ(json::write(std::vector<group::Group>{}), "[]");
  // extra may be null, as in the first group above, but the key itself is required.
  auto no_extra = json::read<group::Group>(R"({"id":"1","name":"A","parent":"","order":3})");
  ASSERT_FALSE(no_extra);
  EXPECT_TRUE(no_extra.error().message().starts_with("missing field `extra`"));
  EXPECT_FALSE(json::read<group::Group>(R"({"id":"1","name":"A","parent":"","order":null,"extra":1})"));
}

TEST(BindingBodies, LastRepeatedUserWinsMacsMustBeUnsigned) {
  // bindings is a map, so the repeated key "u" is accepted and the later 6 replaces 5, leaving two
  // entries.
  auto set = json::read<binding::SetBindingPayload>(
      R"({"agent":"op","agent_id":"1","bindings":{"u":5,"u":6,"v":0}})");
  ASSERT_TRUE(set);
  EXPECT_EQ(set->bindings.size(), 2u);
  EXPECT_EQ(set->bindings.at("u"), 6u);
  EXPECT_FALSE(json::read<binding::SetBindingPayload>(R"({"agent":"op","bindings":{}})"));
  auto del = json::read<binding::DelBindingPayload>(R"({"agent":"op","agent_id":"1","macs":[]})");
  ASSERT_TRUE(del);
  EXPECT_TRUE(del->macs.empty());
  // A single negative number makes the whole macs list fail.
  EXPECT_FALSE(json::read<binding::DelBindingPayload>(R"({"agent":"op","agent_id":"1","macs":[1,-2]})"));
}

}  // namespace
}  // namespace corvane::http
