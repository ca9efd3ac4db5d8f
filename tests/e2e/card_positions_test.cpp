/*
 * Checks how the service turns the positions in one Redis hash into cards in another. A test seeds
 * Redis directly, starts the service and polls until the result of its background pass shows up.
 * The fixture does not start the service itself, because the seeds must be in place before the
 * first pass. Cards are compared as written JSON, and the trace log tells how many positions a
 * pass read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "cards_fixture.hpp"
#include "http/structs/card.hpp"
#include "json/json.hpp"

namespace corvane::testing {
namespace {

using http::card::Card;

class CardPositions : public ::testing::Test {
 protected:
  // Sends one HSET per field, so the hash receives them in the order of the list.
  void seed(const std::vector<std::pair<std::string, std::string>>& positions) {
    for (const auto& [field, value] : positions) {
      service.redis.command({"HSET", service.tamberl + ":position_data", field, value});
    }
  }
  void store(const std::string& mac, const std::string& text) {
    service.redis.command({"HSET", service.key("card"), mac, text});
  }
  std::optional<std::string> stored_text(const std::string& mac) {
    return service.redis.hget(service.key("card"), mac);
  }
  // A missing card and one whose text cannot be read both give nullopt; stored_text tells them
  // apart.
  std::optional<Card> stored(const std::string& mac) {
    auto text = stored_text(mac);
    if (!text) return std::nullopt;
    auto card = json::read<Card>(*text);
    return card ? std::optional<Card>(*card) : std::nullopt;
  }
  // Polls until `done` holds; every wait is bounded.
  template <typename F>
  bool eventually(F done, std::chrono::seconds timeout = 15s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tried before the deadline is looked at, so it runs at least once, even with
    // a zero timeout.
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  CardsService service;
};

Card card(std::string group, std::uint64_t mac, std::optional<std::uint8_t> battery, std::int64_t timestamp,
          json::Value extra = json::Value::object()) {
  return Card{std::move(group), mac, battery, timestamp, std::move(extra)};
}

// ASSERT_TRUE leaves only this helper; the calling test goes on with its next check.
void expect_card(const std::optional<Card>& got, const Card& want) {
  ASSERT_TRUE(got);
  EXPECT_EQ(json::write(*got), json::write(want));
}

TEST_F(CardPositions, FirstPassCopiesBatteryAndRaisesTheTimestamp) {
  // Keys may carry a plus sign or leading zeros and must fit 64 unsigned bits:
  // 18446744073709551615 passes, one more does not. Values may be an object or a [battery, ts]
  // array. A missing ts, a battery outside 0-255 or given as a string, a repeated key and trailing
  // text each rule an entry out.
  const std::vector<std::pair<std::string, std::string>> positions = {
      {"+101", R"({"battery":10,"ts":1000})"},
      {"0102", R"({"area":3,"battery":11,"ts":1001,"fence":[1]})"},
      {"18446744073709551615", R"({"battery":12,"ts":1002})"},
      {"18446744073709551616", R"({"battery":12,"ts":1002})"},
      {"-103", R"({"battery":1,"ts":1})"},
      {"4.2", R"({"battery":1,"ts":1})"},
      {"0x2a", R"({"battery":1,"ts":1})"},
      {"+", R"({"battery":1,"ts":1})"},
      {"", R"({"battery":1,"ts":1})"},
      {" 104", R"({"battery":1,"ts":1})"},
      {"104 ", R"({"battery":1,"ts":1})"},
      {"105", R"({"battery":5})"},
      {"106", R"({"battery":256,"ts":1})"},
      {"107", R"({"battery":-1,"ts":1})"},
      {"108", R"({"battery":"30","ts":1})"},
      {"115", R"({"battery":1,"ts":1,"ts":2})"},
      {"116", R"({"battery":1,"ts":1} x)"},
      {"109", "[13,1009]"},
      {"110", R"({"battery":30,"ts":400})"},
      {"111", R"({"battery":31,"ts":500})"},
      {"112", R"({"battery":32,"ts":600})"},
      {"113", R"({"battery":33,"ts":700})"},
      {"114", R"({"battery":40,"ts":900})"},
      {"0114", R"({"battery":41,"ts":800})"},
      {"199", R"({"battery":99,"ts":-5})"},
  };
  seed(positions);
  // The stored timestamp of 500 lies above, at and below the positions' 400, 500 and 600.
  for (const char* mac : {"110", "111", "112"}) {
    store(mac,
          fmt::format(R"({{"group":"g","mac":{},"battery":90,"timestamp":500,"extra":{{"k":1}}}})", mac));
  }
  store("113", "{broken");
  service.start("info,corvane::redis=trace");

  // Small hashes come back in insertion order, so card 199 is written last.
  ASSERT_TRUE(eventually([&] { return stored_text("199").has_value(); })) << service.service->process.out();
  // The count covers the whole hash, including the entries that yield no card.
  EXPECT_TRUE(service.service->process.wait_for_out(" TRACE corvane::redis: Positions: 25\n"))
      << service.service->process.out();

  expect_card(stored("101"), card("", 101, 10, 1000));
  expect_card(stored("102"), card("", 102, 11, 1001));
  expect_card(stored("18446744073709551615"), card("", 18446744073709551615u, 12, 1002));
  expect_card(stored("109"), card("", 109, 13, 1009));
  const json::Value kept(json::Object{{"k", 1}});
  // The battery is taken from the position, but the older ts of 400 does not lower the stored 500.
  // Group and extra survive.
  expect_card(stored("110"), card("g", 110, 30, 500, kept));
  expect_card(stored("111"), card("g", 111, 31, 500, kept));
  expect_card(stored("112"), card("g", 112, 32, 600, kept));
  // A card that cannot be read is left as it is, not overwritten.
  EXPECT_EQ(stored_text("113"), "{broken");
  // "114" and "0114" name the same card: the later entry gives battery 41, while the greater ts,
  // 900, stays.
  expect_card(stored("114"), card("", 114, 41, 900));
  // A new card has no earlier timestamp to compare with, so even -5 is stored.
  expect_card(stored("199"), card("", 199, 99, -5));

  // The exact set shows that refused entries left no card and that fields are written as plain
  // decimals, "101" rather than "+101".
  std::set<std::string> fields;
  for (const auto& element : service.redis.command({"HKEYS", service.key("card")}).elements)
    fields.insert(element.text);
  EXPECT_EQ(fields, (std::set<std::string>{"101", "102", "18446744073709551615", "109", "110", "111", "112",
                                           "113", "114", "199"}));
}

// An absent hash reads as empty, and the pass does not create the card key.
TEST_F(CardPositions, MissingPositionHashCountsNoPositions) {
  service.start("info,corvane::redis=trace");
  EXPECT_TRUE(service.service->process.wait_for_out(" TRACE corvane::redis: Positions: 0\n", 10s))
      << service.service->process.out();
  EXPECT_EQ(service.redis.command({"EXISTS", service.key("card")}).integer, 0);
}

TEST_F(CardPositions, DeletedCardComesBackWithTheNextPass) {
  seed({{"201", R"({"battery":50,"ts":1000})"}});
  service.start("info,corvane::redis=trace");
  ASSERT_TRUE(eventually([&] { return stored_text("201").has_value(); }));
  ASSERT_EQ(service.request("PUT", "/cards", service.json_auth(), R"([{"group":"g","mac":201,"extra":[1]}])")
                .status,
            200u);
  ASSERT_EQ(service.request("DELETE", "/cards", service.json_auth(), "[201]").status, 204u);
  // The PUT gave the card group "g", so an empty group proves that this one was built anew from
  // the position.
  ASSERT_TRUE(eventually([&] { return stored("201") && stored("201")->group.empty(); }, 15s));
  expect_card(stored("201"), card("", 201, 50, 1000));
}

// In a cluster the two hashes may lie on different nodes, so reading one and writing the other
// must each find the right node.
TEST(CardPositionsOnACluster, PassReadsThePositionsAndWritesTheCardsOnTheirNodes) {
  CardsService service(server_setting("CORVANE_TEST_REDIS_CLUSTER_URIS"));
  for (int mac = 1; mac <= 20; ++mac) {
    service.redis.command({"HSET", service.tamberl + ":position_data", std::to_string(mac),
                           fmt::format(R"({{"battery":{},"ts":{}}})", mac, 1000 + mac)});
  }
  service.start();
  const auto deadline = std::chrono::steady_clock::now() + 15s;
  // Ends at 20 cards or at the deadline; a timeout is reported by the checks below.
  while (service.redis.command({"HLEN", service.key("card")}).integer < 20 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(service.redis.hget(service.key("card"), "20"),
            R"({"group":"","mac":20,"battery":20,"timestamp":1020,"extra":{}})");
  auto listed = service.request("GET", "/cards", service.auth());
  EXPECT_EQ(listed.status, 200u);
  // Each of the 20 cards has two opening braces, its own and that of its empty extra.
  EXPECT_EQ(std::count(listed.body.begin(), listed.body.end(), '{'), 40);
}

}  // namespace
}  // namespace corvane::testing
