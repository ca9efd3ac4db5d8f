/*
 * Pins how a machine record with its slots and position is read and written. Reading is tried both
 * from text and from an already parsed JSON value, since the two differ on repeated keys and on
 * whether an error has a position. Slots get their own tables because one slot may be either a
 * plain state or a card, told apart by shape. The last test writes a full record both ways and
 * reads it back.
 */
#include <gtest/gtest.h>

#include "http/structs/machine.hpp"
#include "json/json.hpp"

namespace corvane::http::structs {
namespace {

// Joins the written record and the failure message into one string, which lets the tests compare
// either outcome the same way.
std::string outcome(std::string_view text) {
  auto r = json::read<MachineData>(text);
  return r ? json::write(*r) : "error: " + r.error().message();
}

TEST(MachineDataReading, DefaultsNameAndTimestampOnly) {
  // The missing name and timestamp become "" and 0, and the missing position is written as null.
  EXPECT_EQ(outcome(R"({"serial":"S1","model":"X","slots":{}})"),
            R"({"name":"","serial":"S1","model":"X","slots":{},"timestamp":0,"position":null})");
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A missing name has a default, but a null one is a type error. 9223372036854775808 is one above
  // the i64 maximum yet still an integer, so it fails by value, while 1.5 fails by type. A
  // position that is given must be complete. The array form needs six elements, so five fail
  // although the sixth may be null.
  const Case cases[] = {
      {R"({"name":null,"serial":"S","model":"X","slots":{}})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"model":"X","slots":{}})", "missing field `serial` at line 1 column 24"},
      {R"({"serial":"S","model":"X","slots":{},"timestamp":1.5})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 52"},
      {R"({"serial":"S","model":"X","slots":{},"timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 68"},
      {R"({"serial":"S","model":"X","slots":{},"position":{"longitude":1,"latitude":2}})",
       "missing field `height` at line 1 column 76"},
      {R"({"serial":"S","model":"X","slots":{},"position":{"longitude":"1","latitude":2,"height":3}})",
       "invalid type: string \"1\", expected f64 at line 1 column 64"},
      {R"(["n","S","X",{},0])",
       "invalid length 5, expected struct MachineData with 6 elements at line 1 column 18"},
      {R"(["n","S","X",{},0,null,1])",
       "invalid length 7, expected struct MachineData with 6 elements at line 1 column 25"},
      {"3", "invalid type: integer `3`, expected struct MachineData at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), "error: " + std::string(c.error)) << c.text;
}

TEST(MachineDataReading, TakesIntegersAsFloatsForThePosition) {
  // 120 and -1 are given as integers and come back as 120.0 and -1.0.
  auto r = json::read<MachineData>(R"(["n","S","X",{},5,{"longitude":120,"latitude":30.5,"height":-1}])");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->position);
  EXPECT_EQ(r->position->longitude, 120.0);
  EXPECT_EQ(json::write(*r->position), R"({"longitude":120.0,"latitude":30.5,"height":-1.0})");
}

TEST(SlotStatusReading, IsAStateOrACardByShape) {
  struct Case {
    std::string_view slot;
    std::string_view written;  // empty: the record fails
  };
  // A string must match a state name exactly, so "idle" fails. A state may also be an object with
  // a single key and a null value. Other objects, and two-element arrays, are tried as cards:
  // battery must be an integer from 0 to 255, so 256, -1 and 5.0 fail, and serial must be a
  // string. Unknown keys in a card object are skipped, but a repeated serial or a third array
  // element is not.
  const Case cases[] = {
      {R"("Idle")", R"("Idle")"},
      {R"("Error")", R"("Error")"},
      {R"({"Error":null})", R"("Error")"},
      {R"({"serial":"42","battery":7,"other":[1]})", R"({"serial":"42","battery":7})"},
      {R"(["42",255])", R"({"serial":"42","battery":255})"},
      {R"("idle")", ""},
      {"0", ""},
      {R"({"Error":1})", ""},
      {R"({"Idle":null,"Error":null})", ""},
      {R"({"serial":"42","battery":256})", ""},
      {R"({"serial":"42","battery":-1})", ""},
      {R"({"serial":"42","battery":5.0})", ""},
      {R"({"serial":42,"battery":5})", ""},
      {R"({"serial":"42","serial":"43","battery":5})", ""},
      {R"(["42",5,"x"])", ""},
  };
  for (const auto& c : cases) {
    // The slot text is placed as the one entry "1" of an otherwise valid record, so a failure can
    // come from the slot alone.
    std::string text = R"({"serial":"S","model":"X","slots":{"1":)" + std::string(c.slot) + "}}";
    auto r = json::read<MachineData>(text);
    if (c.written.empty()) {
      ASSERT_FALSE(r) << text;
      // Whatever went wrong inside, the message says just that no variant matched. The precise
      // cause, such as a battery out of range, is not reported.
      EXPECT_TRUE(
          r.error().message().starts_with("data did not match any variant of untagged enum SlotStatus"))
          << r.error().message();
    } else {
      ASSERT_TRUE(r) << text << ": " << r.error().message();
      EXPECT_EQ(json::write(r->slots.at("1")), c.written) << text;
    }
  }
}

TEST(SlotStatusReading, FailureNamesThePositionAfterTheSlot) {
  // Column 45 is the closing quote of "idle": the slot is read whole before the variants are
  // judged.
  auto r = json::read<MachineData>(R"({"serial":"S","model":"X","slots":{"1":"idle"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "data did not match any variant of untagged enum SlotStatus at line 1 column 45");
}

TEST(MachineDataReading, FromAValueKeepsTheLastOfRepeatedKeys) {
  // Parsing into a value already drops the earlier of two equal keys, so from_value sees one
  // serial, "T", and one slot "a", and has no repeat to reject.
  auto value = json::parse(R"({"serial":"S","serial":"T","model":"X","slots":{"a":"Idle","a":"Error"}})");
  ASSERT_TRUE(value);
  auto r = json::from_value<MachineData>(*value);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->serial, "T");
  EXPECT_EQ(std::get<SlotState>(r->slots.at("a")), SlotState::Error);
  // A value holds no text positions, so this message ends without a line and column.
  auto bad =
      json::from_value<MachineData>(json::Value(json::Object{{"serial", "S"}, {"model", 1}, {"slots", {}}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: integer `1`, expected a string");
}

// The two kinds of key differ: a repeated struct field is an error, but slots is a map where the
// later entry wins, even when it changes a state into a card.
TEST(MachineDataReading, FromTextRejectsRepeatedFieldsButNotRepeatedSlots) {
  EXPECT_FALSE(json::read<MachineData>(R"({"serial":"S","serial":"T","model":"X","slots":{}})"));
  auto r = json::read<MachineData>(R"({"serial":"S","model":"X","slots":{"a":"Idle","a":["9",1]}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<CardInfo>(r->slots.at("a")).serial, "9");
}

TEST(MachineDataWriting, TextInDeclarationOrderValueInKeyOrder) {
  MachineData m;
  m.name = "N";
  m.serial = "S";
  m.model = "X";
  // Slot "2" is put in before "1", yet both outputs list "1" first, because the map orders by key.
  m.slots.emplace("2", SlotStatus(CardInfo{"42", 80}));
  m.slots.emplace("1", SlotStatus(SlotState::Idle));
  m.timestamp = 1700000000000;
  m.position = Position3d{120.5, 30.0, 4.25};
  EXPECT_EQ(json::write(m),
            R"({"name":"N","serial":"S","model":"X","slots":{"1":"Idle","2":{"serial":"42","battery":80}},)"
            R"("timestamp":1700000000000,"position":{"longitude":120.5,"latitude":30.0,"height":4.25}})");
  EXPECT_EQ(
      json::write(json::to_value(m)),
      R"({"model":"X","name":"N","position":{"height":4.25,"latitude":30.0,"longitude":120.5},)"
      R"("serial":"S","slots":{"1":"Idle","2":{"battery":80,"serial":"42"}},"timestamp":1700000000000})");
  // Compares texts, not structs: what is written must read back and give the same text again.
  auto back = json::read<MachineData>(json::write(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(json::write(*back), json::write(m));
}

}  // namespace
}  // namespace corvane::http::structs
