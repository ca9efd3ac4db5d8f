/*
 * Checks how reports and slot updates change a machine record, with records read from JSON text
 * and results mostly compared as written JSON. A full report replaces the record except for name
 * and position, while slot updates alter the stored record in place. Each change stamps the time
 * passed in, not the one in the report.
 */
#include "http/machines.hpp"

#include <gtest/gtest.h>

#include "json/json.hpp"

// How each report kind changes a machine record.
namespace corvane::http::machines {
namespace {

using structs::CardInfo;
using structs::MachineData;
using structs::SlotState;

MachineData record(std::string_view text) {
  auto read = json::read<MachineData>(text);
  // A fatal assertion cannot be used in a function that returns a value, so a bad text is recorded
  // as a failure and an empty record is returned.
  EXPECT_TRUE(read) << read.error().message();
  return read ? *read : MachineData{};
}

const char* stored_text =
    R"({"name":"Hall","serial":"S","model":"old","slots":{"1":"Idle","2":{"serial":"7","battery":5}},)"
    R"("timestamp":3,"position":{"longitude":1.0,"latitude":2.0,"height":3.0}})";

TEST(MachineMerge, ReportKeepsTheStoredNameAndPositionAndNothingElse) {
  auto report = record(
      R"({"name":"R","serial":"S","model":"new","slots":{"5":"Error"},"timestamp":1,"position":null})");
  EXPECT_EQ(json::write(merged_report(report, record(stored_text), 99)),
            R"({"name":"Hall","serial":"S","model":"new","slots":{"5":"Error"},"timestamp":99,)"
            R"("position":{"longitude":1.0,"latitude":2.0,"height":3.0}})");
  EXPECT_EQ(
      json::write(merged_report(report, std::nullopt, 99)),
      R"({"name":"R","serial":"S","model":"new","slots":{"5":"Error"},"timestamp":99,"position":null})");
  // The stored position wins even when it is absent: a position in the report does not fill the
  // gap.
  auto without_position = record(stored_text);
  without_position.position.reset();
  auto placed = report;
  placed.position = structs::Position3d{1, 1, 1};
  EXPECT_FALSE(merged_report(placed, without_position, 1).position);
}

// Slot keys are compared as text, so 02 is added beside 2 instead of replacing it, and it sorts
// before 1.
TEST(MachineMerge, SlotsReplaceTheNamedSlotsAndKeepTheOthers) {
  auto stored = record(stored_text);
  apply_slots(stored, {{"2", SlotState::Error}, {"02", CardInfo{.serial = "9", .battery = 1}}}, 50);
  EXPECT_EQ(
      json::write(stored),
      R"({"name":"Hall","serial":"S","model":"old","slots":{"02":{"serial":"9","battery":1},"1":"Idle",)"
      R"("2":"Error"},"timestamp":50,"position":{"longitude":1.0,"latitude":2.0,"height":3.0}})");
}

TEST(MachineMerge, ASlotIsSetUnderItsIndexInDecimal) {
  auto stored = record(stored_text);
  // Index 2 replaces the stored card, while 30 has no entry yet and adds one.
  set_slot(stored, 2, SlotState::Idle, 8);
  set_slot(stored, 30, CardInfo{.serial = "+01", .battery = 255}, 9);
  EXPECT_EQ(json::write(stored.slots), R"({"1":"Idle","2":"Idle","30":{"serial":"+01","battery":255}})");
  EXPECT_EQ(stored.timestamp, 9);
  EXPECT_EQ(slot_key(0), "0");
  EXPECT_EQ(slot_key(4294967295u), "4294967295");
}

}  // namespace
}  // namespace corvane::http::machines
