/*
 * Checks the payloads machines report: slots, rentals, QR codes, offline records and users. The
 * texts are first parsed into a JSON value and then converted, the path a payload takes when it
 * sits in an envelope as a value, so the expected messages have no line or column. The last test
 * fixes the debug rendering, which differs from JSON in its type names and in how it shows
 * optional members.
 */
#include <gtest/gtest.h>

#include "http/structs/report.hpp"
#include "json/json.hpp"

namespace corvane::http::structs {
namespace {

// T is given by the caller, since it can't be deduced from the text. Broken JSON gives "bad test
// text", which keeps a mistyped test apart from a conversion failure.
template <typename T>
std::string error_from_value(std::string_view data) {
  auto value = json::parse(data);
  if (!value) return "bad test text";
  auto r = json::from_value<T>(*value);
  return r ? "read" : r.error().message();
}

TEST(ReportReading, EachKindAcceptsObjectAndArrayForms) {
  EXPECT_EQ(error_from_value<SlotsData>(R"({"serial":"S","slots":{}})"), "read");
  // "Busy" is not a slot state. One such entry fails the whole report, although slot "1" is valid.
  EXPECT_EQ(error_from_value<SlotsData>(R"({"serial":"S","slots":{"1":"Idle","2":"Busy"}})"),
            "data did not match any variant of untagged enum SlotStatus");
  // Arrays may nest: the outer one holds serial and slot, the inner one the slot's index, serial
  // and battery.
  EXPECT_EQ(error_from_value<SlotData>(R"(["S",[1,"42",9]])"), "read");
  EXPECT_EQ(error_from_value<RentData>(
                R"({"serial":"S","slot":[1,"42",9],"user":{"id":"u","score":90,"pid":null}})"),
            "read");
  EXPECT_EQ(error_from_value<RentData>(R"({"serial":"S","slot":[1,"42",9],"user":{"id":"u"}})"),
            "missing field `score`");
  // pid may be null, as the next check shows, but the array must still hold a place for it.
  EXPECT_EQ(error_from_value<RentUserInfo>(R"(["u",1])"),
            "invalid length 2, expected struct RentUserInfo with 3 elements");
  EXPECT_EQ(error_from_value<RentUserInfo>(R"(["u",1,null])"), "read");
  EXPECT_EQ(error_from_value<QrCodeData>(R"(["S","code"])"), "read");
  EXPECT_EQ(error_from_value<QrCodeData>(R"(["S"])"),
            "invalid length 1, expected struct QrCodeData with 2 elements");
  EXPECT_EQ(error_from_value<QrCodeData>(R"(["S","a","b"])"),
            "invalid length 3, expected struct QrCodeData with 2 elements");
  EXPECT_EQ(error_from_value<OfflineRecordsData>(R"({"serial":"S","records":[]})"), "read");
  // An empty object is not taken for an empty list. The users check below is the reverse: an empty
  // list is not an empty map.
  EXPECT_EQ(error_from_value<OfflineRecordsData>(R"({"serial":"S","records":{}})"),
            "invalid type: map, expected a sequence");
  // Card numbers are strings in these records, so the number 42 is refused and not converted.
  EXPECT_EQ(error_from_value<OfflineRecordsData>(
                R"({"serial":"S","records":[{"action":"rent","user_id":"u","card":42,"timestamp":1}]})"),
            "invalid type: integer `42`, expected a string");
  EXPECT_EQ(error_from_value<UsersData>(R"({"serial":"S","users":[]})"),
            "invalid type: sequence, expected a map");
  EXPECT_EQ(error_from_value<UsersData>(R"({"serial":"S","users":{}})"), "read");
}

TEST(ReportReading, SlotInfoNumberRules) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // 3.0 is refused although it is a whole number, because the written form makes it a float.
  // Integers outside the range fail by value: 4294967296 is one above u32 and 256 one above u8. A
  // null battery is a type error, so this battery is required.
  const Case cases[] = {
      {R"({"index":-1,"serial":"1","battery":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"index":4294967296,"serial":"1","battery":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"index":3.0,"serial":"1","battery":1})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"index":3,"serial":"1","battery":256})", "invalid value: integer `256`, expected u8"},
      {R"({"index":3,"serial":1,"battery":1})", "invalid type: integer `1`, expected a string"},
      {R"({"index":3,"serial":"1","battery":null})", "invalid type: null, expected u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_from_value<SlotInfo>(c.text), c.error) << c.text;
}

TEST(ReportReading, OfflineRecordsKeepTheirOrder) {
  // The first record is an array in the order action, user_id, card, timestamp; the second is an
  // object with its keys reversed. Both forms may share one list.
  auto value = json::parse(
      R"({"serial":"S","records":[["rent","u1","1",5],{"timestamp":-3,"card":"2","user_id":"u2","action":"return"}]})");
  ASSERT_TRUE(value);
  auto r = json::from_value<OfflineRecordsData>(std::move(*value));
  ASSERT_TRUE(r);
  ASSERT_EQ(r->records.size(), 2u);
  EXPECT_EQ(r->records[0].user_id, "u1");
  // The timestamp is signed, so -3 is kept.
  EXPECT_EQ(r->records[1].timestamp, -3);
}

TEST(ReportDebugRendering, ShowsNameFieldsAndQuotedTexts) {
  // A quote inside a string is escaped in the rendering, so the end of the text stays clear.
  EXPECT_EQ(json::debug_string(QrCodeData{"S1", "a\"b"}), R"(QrCodeData { serial: "S1", qrcode: "a\"b" })");
  UsersData empty{"S1", {}};
  EXPECT_EQ(json::debug_string(empty), R"(UsersData { serial: "S1", users: {} })");
  UsersData one{"S1", {}};
  // Members left unset show their defaults: group as None and the card, photo and sha256 texts as
  // "". cron and extra are set, so they appear inside Some, with extra rendered as JSON text.
  user::User u;
  u.name = "n";
  u.cron = "* * *";
  u.timestamp = 5;
  u.extra = json::Value(json::Object{{"k", 1}});
  one.users.emplace("u1", u);
  EXPECT_EQ(
      json::debug_string(one),
      R"(UsersData { serial: "S1", users: {"u1": User { group: None, name: "n", card: "", photo1: "", )"
      R"(photo2: "", photo3: "", cron: Some("* * *"), timestamp: 5, sha256: "", extra: Some({"k":1}) }} })");
}

}  // namespace
}  // namespace corvane::http::structs
