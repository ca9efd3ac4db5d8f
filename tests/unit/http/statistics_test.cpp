/*
 * Checks the online statistics from raw stored text to the finished JSON. A user leads to a
 * binding, the binding to a mac, and the mac to a position; the user is online when that position
 * is newer than the threshold, and then counts once for its area and once for its fence. A step
 * that is missing or does not read makes the user offline, not an error. Names from the area and
 * fence lists are joined in at the end, and most tests compare the whole written text.
 */
#include "http/statistics.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "json/json.hpp"

namespace corvane::http::statistics {
namespace {

constexpr std::int64_t i64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t i64_max = std::numeric_limits<std::int64_t>::max();

std::string written(const Inputs& inputs, std::int64_t threshold) {
  std::string out;
  json::write_value(out, onlines(inputs, threshold));
  return out;
}

// The battery key stands for fields the statistics do not use; a position with such a key still
// has to read.
std::string position(int area, int fence, std::int64_t ts) {
  return fmt::format(R"({{"area":{},"fence":{},"ts":{},"battery":5}})", area, fence, ts);
}

// Builds the name map from a JSON list, splitting each element into its id and the rest. A
// repeated id replaces the earlier one. A list that does not read fails the test instead of
// passing as an empty map.
IdMap names(std::string_view list) {
  auto elements = json::read<std::vector<IdValue>>(list);
  IdMap map;
  if (!elements) {
    ADD_FAILURE() << list;
    return map;
  }
  for (auto& element : *elements) map.insert_or_assign(element.id, element.rest);
  return map;
}

TEST(OnlineThreshold, NowMinusLifetimeSaturating) {
  // The lifetime is in seconds and the times are in milliseconds: 60 takes off 60000. A negative
  // lifetime moves the threshold into the future.
  EXPECT_EQ(online_threshold(1'700'000'000'123, 60), 1'699'999'940'123);
  EXPECT_EQ(online_threshold(1'700'000'000'123, -60), 1'700'000'060'123);
  EXPECT_EQ(online_threshold(1'700'000'000'123, 0), 1'700'000'000'123);
  // Holding only the product at the maximum would not do: subtracting that from now gives a value
  // 1700000000124 above the minimum. The result has to be the exact difference, cut to the range.
  EXPECT_EQ(online_threshold(1'700'000'000'123, i64_max), i64_min);
  EXPECT_EQ(online_threshold(1'700'000'000'123, i64_min), i64_max);
  EXPECT_EQ(online_threshold(0, i64_max / 1000), -(i64_max / 1000) * 1000);
  // Here the product still fits in 64 bits, and it is the subtraction that goes past the maximum.
  EXPECT_EQ(online_threshold(1'700'000'000'123, -9'223'372'036'854'775), i64_max);
}

TEST(Onlines, EmptyHashesStillListIdZero) {
  // Id 0 is listed for areas and fences even when no user is there and no list names it.
  EXPECT_EQ(written(Inputs{}, 0),
            R"({"areas":{"0":{"count":0,"name":null}},"fences":{"0":{"count":0,"name":null}},)"
            R"("offline":0,"online":0,"total":0})");
}

TEST(Onlines, SevenUsersTwoOnlineInAreaThree) {
  Inputs inputs;
  for (int i = 0; i < 7; ++i) inputs.users.emplace_back(fmt::format("u{}", i), "{}");
  // Three of the seven users are bound. "+11" reads as 11 and finds its position, and u2 was last
  // seen at 500, before the threshold of 1000. That leaves 2 online and 7 - 2 = 5 offline.
  inputs.bindings = {{"u0", "10"}, {"u1", "+11"}, {"u2", "12"}};
  inputs.positions = {
      {"10", position(3, 0, 2000)}, {"11", position(3, 0, 2000)}, {"12", position(3, 0, 500)}};
  EXPECT_EQ(written(inputs, 1000),
            R"({"areas":{"0":{"count":0,"name":null},"3":{"count":2,"name":null}},)"
            R"("fences":{"0":{"count":2,"name":null}},"offline":5,"online":2,"total":7})");
}

TEST(Onlines, OnlineOnlyAfterTheThreshold) {
  Inputs inputs{
      .users = {{"at", ""}, {"after", ""}, {"before", ""}},
      .bindings = {{"at", "1"}, {"after", "2"}, {"before", "3"}},
      .positions = {{"1", position(1, 1, 1000)}, {"2", position(1, 1, 1001)}, {"3", position(1, 1, 999)}},
      .areas = {},
      .fences = {}};
  auto stats = onlines(inputs, 1000);
  // The comparison is strict: a position at exactly 1000 is already offline, and only the one at
  // 1001 counts.
  EXPECT_EQ(*stats.find("online"), json::Value(1));
  EXPECT_EQ(*stats.find("offline"), json::Value(2));
  EXPECT_EQ(*onlines(inputs, i64_min).find("online"), json::Value(3));
  EXPECT_EQ(*onlines(inputs, i64_max).find("online"), json::Value(0));
}

TEST(Onlines, WhatDoesNotReadCountsAsNothing) {
  Inputs inputs;
  // A tombstone counts in the total, and online while its binding and position stay.
  inputs.users = {{"deleted", R"({"sha256":""})"}, {"bad-binding", "{}"}, {"bad-position", "{}"},
                  {"no-position", "{}"},           {"unbound", "{}"},     {"bad-field", "{}"}};
  // "-2" is no valid mac, even though a position is stored under that very key. "nobody" has a
  // good binding but is not among the users, so it adds to no count.
  inputs.bindings = {{"deleted", "1"},     {"bad-binding", "-2"}, {"bad-position", "3"},
                     {"no-position", "4"}, {"bad-field", "5"},    {"nobody", "1"}};
  // The last three keys all come close to mac 5, the binding of bad-field, and none may serve it.
  // "05x" has trailing text, 18446744073709551621 is 2^64 + 5 and would wrap to 5, and "+5" does
  // read as 5 but its position has no ts.
  inputs.positions = {{"1", position(7, 8, 2000)},
                      {"-2", position(1, 1, 2000)},
                      {"3", R"({"area":70000,"fence":1,"ts":2000})"},
                      {"05x", position(1, 1, 2000)},
                      {"18446744073709551621", position(1, 1, 2000)},
                      {"+5", R"({"area":1,"fence":1})"}};
  EXPECT_EQ(
      written(inputs, 1000),
      R"({"areas":{"0":{"count":0,"name":null},"7":{"count":1,"name":null}},)"
      R"("fences":{"0":{"count":0,"name":null},"8":{"count":1,"name":null}},"offline":5,"online":1,"total":6})");
}

TEST(Onlines, ArrayFormPositionsAndTheLaterOfRepeatedFields) {
  // "7" and "+7" are the same mac, and the later entry wins. Its array form gives area, fence and
  // ts by position, so the user counts in area 2 and fence 4.
  Inputs inputs{.users = {{"u", ""}},
                .bindings = {{"u", "7"}},
                .positions = {{"7", position(1, 1, 2000)}, {"+7", "[2,4,2000]"}},
                .areas = {},
                .fences = {}};
  EXPECT_EQ(
      written(inputs, 0),
      R"({"areas":{"0":{"count":0,"name":null},"2":{"count":1,"name":null}},)"
      R"("fences":{"0":{"count":0,"name":null},"4":{"count":1,"name":null}},"offline":0,"online":1,"total":1})");
}

TEST(Onlines, NamesFromTheListsAndIdsInTextOrder) {
  // Ids sort as text, so "10" comes before "2". A name is passed on as whatever JSON it is, and
  // the later of two entries for id 2 wins. A listed id that nobody is in shows 0, and a counted
  // id without a name shows null.
  Inputs inputs{
      .users = {{"u", ""}, {"v", ""}},
      .bindings = {{"u", "1"}, {"v", "2"}},
      .positions = {{"1", position(9, 2, 2000)}, {"2", position(10, 2, 2000)}},
      .areas = names(R"([{"id":2,"name":"Hall"},{"id":10,"name":{"en":"Yard"}},{"id":2,"name":"Lobby"}])"),
      .fences = names(R"([{"id":2,"name":42},{"id":3}])")};
  EXPECT_EQ(
      written(inputs, 0),
      R"({"areas":{"0":{"count":0,"name":null},"10":{"count":1,"name":{"en":"Yard"}},"2":{"count":0,"name":"Lobby"},)"
      R"("9":{"count":1,"name":null}},"fences":{"0":{"count":0,"name":null},"2":{"count":2,"name":42},)"
      R"("3":{"count":0,"name":null}},"offline":0,"online":2,"total":2})");
}

TEST(CountsJson, AreasAndFencesAlike) {
  const Counter counter{{0, 0}, {5, 3}};
  // Only the name is taken over from a list element; other keys, such as colour, do not reach the
  // output.
  const IdMap listed = names(R"([{"id":5,"name":"Gate","colour":"red"}])");
  const json::Object expected{{"0", json::Object{{"count", 0}, {"name", nullptr}}},
                              {"5", json::Object{{"count", 3}, {"name", "Gate"}}}};
  EXPECT_EQ(area_counts_json(counter, listed), expected);
  EXPECT_EQ(fence_counts_json(counter, listed), expected);
}

}  // namespace
}  // namespace corvane::http::statistics
