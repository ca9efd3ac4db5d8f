/*
 * Checks the bodies of machine commands and the machine list query. Command payloads are read from
 * request text, turned into a JSON value and written again, the same shape they have inside a
 * pushed envelope, so the expected texts have sorted keys. Other tests cover failed reads with
 * their exact messages, optional members in object and array form, and a nested rent body read
 * directly from text.
 */
#include <gtest/gtest.h>

#include "http/structs/command.hpp"
#include "http/structs/envelope.hpp"
#include "json/json.hpp"

namespace corvane::http::structs {
namespace {

// The detour through to_value is what sorts the keys. Writing T directly would give its field
// order and break the expected texts below.
template <typename T>
std::string pushed(std::string_view body) {
  auto r = json::read<T>(body);
  return r ? json::write(json::to_value(*r)) : "error: " + r.error().message();
}

TEST(CommandPayloads, ReadFromTheBodyAndPushWithSortedKeys) {
  // message was not given, yet it is pushed as an explicit null instead of being left out.
  EXPECT_EQ(pushed<RentCard>(R"({"machine":"M1","slot_index":2})"),
            R"({"machine":"M1","message":null,"slot_index":2})");
  EXPECT_EQ(pushed<Message>(R"({"machine":"M1","message":"hi","color":16711680})"),
            R"({"color":16711680,"machine":"M1","message":"hi","user_id":null})");
  // 4294967295 is the largest u32 and must pass. The rejection test below uses 4294967296, one
  // more.
  EXPECT_EQ(pushed<EjectGroup>(R"({"group_index":4294967295,"machine":"M"})"),
            R"({"group_index":4294967295,"machine":"M"})");
  EXPECT_EQ(pushed<OpenDoor>(R"(["M",1,30])"), R"({"close_after_s":30,"door_index":1,"machine":"M"})");
  EXPECT_EQ(pushed<CloseDoor>(R"({"machine":"M","door_index":1,"delay_s":5})"),
            R"({"delay_s":5,"door_index":1,"machine":"M"})");
  EXPECT_EQ(pushed<EjectOne>(R"(["M1",0])"), R"({"machine":"M1","slot_index":0})");
}

TEST(CommandPayloads, RejectWhatDoesNotFit) {
  // Column 31 is the closing brace, since a missing field shows up when the object ends.
  EXPECT_EQ(pushed<OpenDoor>(R"({"machine":"M1","door_index":1})"),
            "error: missing field `close_after_s` at line 1 column 31");
  EXPECT_EQ(pushed<EjectOne>(R"({"machine":"M1","slot_index":-1})"),
            "error: invalid value: integer `-1`, expected u32 at line 1 column 31");
  EXPECT_EQ(pushed<EjectOne>(R"({"machine":"M1","slot_index":4294967296})"),
            "error: invalid value: integer `4294967296`, expected u32 at line 1 column 39");
  // Surplus array elements are an error, whereas unknown keys in an object are skipped.
  EXPECT_EQ(pushed<EjectOne>(R"(["M1",0,"x"])"),
            "error: invalid length 3, expected struct EjectOne with 2 elements at line 1 column 12");
  // The repeat is reported at column 25, the end of the second key, before its value is read.
  EXPECT_EQ(pushed<EjectOne>(R"({"machine":"M1","machine":"M2","slot_index":1})"),
            "error: duplicate field `machine` at line 1 column 25");
  EXPECT_EQ(pushed<EjectOne>(R"({"machine":"M1","slot_index":"1"})"),
            "error: invalid type: string \"1\", expected u32 at line 1 column 32");
}

TEST(CommandPayloads, EjectAllMachineIsOptional) {
  // Three spellings of no machine: key left out, key null, and null as the array element.
  for (std::string_view text : {"{}", R"({"machine":null})", "[null]"}) {
    auto r = json::read<EjectAll>(text);
    ASSERT_TRUE(r) << text;
    EXPECT_FALSE(r->machine);
  }
  // The array form needs its element even when that element may be null, so [] fails where {}
  // reads.
  EXPECT_FALSE(json::read<EjectAll>("[]"));
}

// position may be null, but its place in the array must be filled: two elements fail and three
// with a null read.
TEST(MachineRouteBodies, SetMachineBodyArrayNeedsAllThree) {
  auto r = json::read<SetMachineBody>(R"(["S1","M1",null])");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->position);
  EXPECT_FALSE(json::read<SetMachineBody>(R"(["S1","M1"])"));
  EXPECT_FALSE(json::read<SetMachineBody>(R"({"serial":"S1"})"));
}

TEST(MachineRouteBodies, RentBodyReadsItsDataStraightFromText) {
  // The slot is given as an array inside an object, so the two forms can be mixed at different
  // depths. The second element, "42", lands in serial, and the integer 90 becomes the
  // floating-point score 90.0.
  auto r = json::read<RentBody>(
      R"({"flow_id":3,"data":{"serial":"S","slot":[1,"42",9],"user":{"id":"u","score":90}}})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->data.slot.serial, "42");
  EXPECT_EQ(r->data.user.score, 90.0);
  EXPECT_FALSE(r->data.user.pid);
  // The repeated serial is caught because data is read straight from the text. A JSON value would
  // have kept just the last one, "T", and hidden the repeat.
  auto repeated = json::read<RentBody>(
      R"({"flow_id":3,"data":{"serial":"S","serial":"T","slot":[1,"42",9],"user":["u",1,null]}})");
  ASSERT_FALSE(repeated);
  EXPECT_EQ(repeated.error().message(), "duplicate field `serial` at line 1 column 42");
}

TEST(ListMachinesQueryReading, BriefIsExactlyTrueOrFalse) {
  struct Case {
    std::string_view query;
    std::string_view result;
  };
  // Matching is exact, so "1" and "True" fail. A bare "brief" counts as an empty value and fails
  // too, while a query without the key leaves the member absent. Query errors carry no line or
  // column.
  const Case cases[] = {
      {"brief=true", "true"},
      {"brief=false", "false"},
      {"other=1", "absent"},
      {"", "absent"},
      {"brief=1", "error: invalid value for `brief`: string \"1\", expected a boolean"},
      {"brief=True", "error: invalid value for `brief`: string \"True\", expected a boolean"},
      {"brief", "error: invalid value for `brief`: string \"\", expected a boolean"},
      {"brief=true&brief=false", "error: duplicate field `brief`"},
  };
  for (const auto& c : cases) {
    auto r = json::read_query<ListMachinesQuery>(c.query);
    // The order of the tests matters: the result is checked before brief is looked at, and brief
    // is checked for presence before its value is used.
    std::string got = !r          ? "error: " + r.error().message()
                      : !r->brief ? "absent"
                      : *r->brief ? "true"
                                  : "false";
    EXPECT_EQ(got, c.result) << c.query;
  }
}

}  // namespace
}  // namespace corvane::http::structs
