/*
 * Covers the pure functions behind card records: reading a mac from text, merging a device report
 * or an operator's edit into an optional stored card, and joining stored texts into a JSON array.
 * The current time is an argument, so results are exact. Many checks compare the written JSON,
 * which pins the order of members as well as their values.
 */
#include "http/card.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "json/json.hpp"

namespace corvane::http::card {
namespace {

// The range is that of an unsigned 64-bit integer: 2^64 - 1 is read, one more gives nothing
// instead of wrapping. A minus is refused even before zero, and blanks are not trimmed.
TEST(CardMac, ReadsAnOptionalPlusAndDecimalDigits) {
  const std::pair<std::string_view, std::optional<std::uint64_t>> cases[] = {
      {"42", 42},
      {"+00042", 42},
      {"0042", 42},
      {"0", 0},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-42", std::nullopt},
      {"-0", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {" 42", std::nullopt},
      {"42 ", std::nullopt},
      {"4 2", std::nullopt},
      {"4.2", std::nullopt},
      {"0x2a", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const auto& [text, mac] : cases) EXPECT_EQ(parse_mac(text), mac) << '"' << text << '"';
}

// The extra is an array on purpose, so that a fall back to the default {} would show.
Card stored_card() {
  return Card{.group = "g", .mac = 7, .battery = 90, .timestamp = 500, .extra = json::Value(json::Array{1})};
}

TEST(CardReport, ReportTimeOnlyRaisesTheTimestamp) {
  // The later of the stored 500 and the reported time wins: 400 leaves 500, 600 replaces it. The
  // 9999 passed as now must not appear.
  const std::pair<std::int64_t, std::int64_t> cases[] = {{400, 500}, {500, 500}, {600, 600}, {-1, 500}};
  for (const auto& [reported, kept] : cases) {
    auto card = reported_card(stored_card(), 7, 30, reported, 9999);
    EXPECT_EQ(card.timestamp, kept) << reported;
    EXPECT_EQ(card.battery, 30);
    EXPECT_EQ(card.group, "g");
    EXPECT_EQ(card.extra, json::Value(json::Array{1}));
  }
}

// The rule of the later time does not apply here: now replaces the stored time even though that
// moves it back.
TEST(CardReport, WithoutAReportTimeTheTimestampBecomesNowEvenWhenStoredLater) {
  auto stored = stored_card();
  stored.timestamp = 99'999'999'999'999;
  EXPECT_EQ(reported_card(stored, 7, 1, std::nullopt, 1234).timestamp, 1234);
}

TEST(CardReport, KeepsTheStoredMac) {
  auto stored = stored_card();
  stored.mac = 8;
  EXPECT_EQ(reported_card(stored, 7, 1, std::nullopt, 1).mac, 8u);
}

// With nothing stored, the reported time is taken as it is and now serves only when there is none:
// 1000 against 5.
TEST(CardReport, UnknownCardGetsAFreshRecord) {
  EXPECT_EQ(json::write(reported_card(std::nullopt, 42, 17, 1000, 5)),
            R"({"group":"","mac":42,"battery":17,"timestamp":1000,"extra":{}})");
  EXPECT_EQ(json::write(reported_card(std::nullopt, 42, 17, std::nullopt, 5)),
            R"({"group":"","mac":42,"battery":17,"timestamp":5,"extra":{}})");
}

TEST(CardItem, UpdateKeepsTheBatteryAndTheStoredExtraUnlessOneIsGiven) {
  auto kept = operator_card(SetCard{.group = "new", .mac = 7, .extra = std::nullopt}, stored_card(), 77);
  EXPECT_EQ(json::write(kept), R"({"group":"new","mac":7,"battery":90,"timestamp":77,"extra":[1]})");
  // A default json::Value is a JSON null, and a given null replaces the stored extra, unlike
  // nullopt, which keeps it.
  auto replaced = operator_card(SetCard{.group = "new", .mac = 7, .extra = json::Value()}, stored_card(), 77);
  EXPECT_EQ(json::write(replaced), R"({"group":"new","mac":7,"battery":90,"timestamp":77,"extra":null})");
}

TEST(CardItem, CreateHasNoBatteryAndAnEmptyExtraUnlessOneIsGiven) {
  EXPECT_EQ(
      json::write(operator_card(SetCard{.group = "g", .mac = 3, .extra = std::nullopt}, std::nullopt, 9)),
      R"({"group":"g","mac":3,"battery":null,"timestamp":9,"extra":{}})");
  EXPECT_EQ(
      json::write(operator_card(SetCard{.group = "g", .mac = 3, .extra = json::Value("x")}, std::nullopt, 9)),
      R"({"group":"g","mac":3,"battery":null,"timestamp":9,"extra":"x"})");
}

// Reading turns an explicit null into nullopt, so a body read this way cannot ask for the stored
// null that the update test produces.
TEST(CardItem, ExtraNullInTheBodyReadsAsNotGiven) {
  auto items =
      json::read<std::vector<SetCard>>(R"([{"group":"g","mac":1,"extra":null},{"group":"g","mac":2}])");
  ASSERT_TRUE(items);
  EXPECT_FALSE((*items)[0].extra);
  EXPECT_FALSE((*items)[1].extra);
}

// The texts are neither parsed nor checked, and the key is not written. The comma depends on the
// position, not on whether anything was written before it, so two empty texts give [,].
TEST(CardList, JoinsTheStoredTextsAsTheyStand) {
  EXPECT_EQ(join_cards({}), "[]");
  EXPECT_EQ(join_cards({{"1", R"({"mac":1})"}}), R"([{"mac":1}])");
  EXPECT_EQ(join_cards({{"1", "not json"}, {"2", "{}"}, {"3", ""}}), "[not json,{},]");
  EXPECT_EQ(join_cards({{"1", ""}, {"2", "x"}}), "[,x]");
  EXPECT_EQ(join_cards({{"1", ""}, {"2", ""}}), "[,]");
}

}  // namespace
}  // namespace corvane::http::card
