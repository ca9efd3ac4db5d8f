/*
 * Checks the in-memory JSON value: how objects order and merge their members, and which kind a
 * number gets. Objects are sorted by key whether parsed or assembled in code, so writing a value
 * gives one fixed order. A number's kind follows its spelling and range, and decides which
 * comparisons hold and which integer fields accept it.
 */
#include "json/value.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "json/read.hpp"
#include "json/write.hpp"

namespace corvane::json {
namespace {

TEST(JsonValue, ObjectsKeepAscendingByteOrderAndTheLastRepeatedKey) {
  auto v = parse(R"({"b":1,"a":2,"é":3,"B":4,"a":5,"":6})");
  ASSERT_TRUE(v) << v.error().message();
  // Keys compare byte by byte, so the empty key comes first, B (42) before a (61), and é last, as
  // its first byte is C3. Of the two values for a the later one, 5, stays.
  EXPECT_EQ(write(*v), R"({"":6,"B":4,"a":5,"b":1,"é":3})");
  EXPECT_EQ(v->find("a")->as_unsigned(), 5u);
  EXPECT_EQ(v->find("c"), nullptr);
}

TEST(JsonValue, LargeObjectsAreSortedAndDeduplicatedToo) {
  std::string text = "{";
  // Counting from 40 down to 1 writes each of the keys k0 to k19 twice, the lower number second.
  // The comma after the last member is then overwritten with the closing brace.
  for (int i = 40; i > 0; --i) text += "\"k" + std::to_string(i % 20) + "\":" + std::to_string(i) + ",";
  text.back() = '}';
  auto v = parse(text);
  ASSERT_TRUE(v);
  const Object& o = v->as_object();
  EXPECT_EQ(o.size(), 20u);
  EXPECT_TRUE(
      std::is_sorted(o.begin(), o.end(), [](const Member& a, const Member& b) { return a.key < b.key; }));
  EXPECT_EQ(o.find("k0")->as_unsigned(), 20u);  // 40 came first, 20 last
}

TEST(JsonValue, TellsIntegerKindsApartAsWritten) {
  struct Case {
    std::string_view text;
    Kind kind;
  };
  // The integer kinds reach from -2^63 to 2^64 - 1; one step outside either end turns the number
  // into a Float instead of an error. A fraction or an exponent also makes a Float, even for a
  // whole number such as 1e2.
  const Case cases[] = {
      {"0", Kind::Unsigned},
      {"18446744073709551615", Kind::Unsigned},
      {"-1", Kind::Signed},
      {"-9223372036854775808", Kind::Signed},
      {"18446744073709551616", Kind::Float},
      {"-9223372036854775809", Kind::Float},
      {"1.0", Kind::Float},
      {"1e2", Kind::Float},
      {"-0", Kind::Unsigned},
      {"-0.0", Kind::Float},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->kind(), c.kind) << c.text;
  }
}

TEST(JsonValue, ReadsFloatsExactly) {
  auto v = parse("[0.1,2.2250738585072014e-308,1.7976931348623157e308,9007199254740993,1e-400]");
  ASSERT_TRUE(v);
  const Array& a = v->as_array();
  EXPECT_EQ(a[0].as_float(), 0.1);
  EXPECT_EQ(a[1].as_float(), 2.2250738585072014e-308);
  EXPECT_EQ(a[2].as_float(), 1.7976931348623157e308);
  // This is 2^53 + 1, which a double cannot hold; it stays exact because it is kept as an integer.
  EXPECT_EQ(a[3].kind(), Kind::Unsigned);
  // A number too small for a double becomes 0 and is not refused.
  EXPECT_EQ(a[4].as_float(), 0.0);
}

TEST(JsonValue, AssembledObjectsComeOutSorted) {
  Object o{{"slot_index", 2}, {"machine", "M1"}, {"message", nullptr}};
  o.insert_or_assign("color", Value(-3));
  // Assigning through the index replaces the member that is already there, so M1 is gone and no
  // second machine key appears.
  o["machine"] = "M2";
  EXPECT_EQ(write(Value(std::move(o))), R"({"color":-3,"machine":"M2","message":null,"slot_index":2})");
}

TEST(JsonValue, IntegersOfEitherSignednessCompareByValue) {
  EXPECT_EQ(Value(5), Value(std::uint64_t{5}));
  EXPECT_EQ(Value(-5).kind(), Kind::Signed);
  // Comparison by value stops at the integers: 5 and 5.0 differ because their kinds do.
  EXPECT_NE(Value(5), Value(5.0));
}

// "-0" has no fraction and no exponent: every integer field reads it as 0, from text and
// from a JSON value alike; "-0.0" stays a float that integer fields refuse.
template <typename T>
std::optional<T> ok(Result<T> read) {
  // A failed read becomes nullopt, so one EXPECT_EQ checks both that the read worked and what it
  // gave.
  if (!read) return std::nullopt;
  return std::move(*read);
}

TEST(JsonIntegers, MinusZeroReadsAsZeroIntoEveryIntegerField) {
  EXPECT_EQ(ok(read<std::uint8_t>("-0")), std::uint8_t{0});
  EXPECT_EQ(ok(read<std::uint64_t>("-0")), std::uint64_t{0});
  EXPECT_EQ(ok(read<std::int32_t>("-0")), std::int32_t{0});
  EXPECT_EQ(ok(read<std::int64_t>("-0")), std::int64_t{0});
  EXPECT_EQ(ok(from_value<std::uint32_t>(*parse("-0"))), std::uint32_t{0});
  EXPECT_EQ(ok(read<std::vector<std::uint16_t>>("[-0,0]")), (std::vector<std::uint16_t>{0, 0}));
  EXPECT_FALSE(read<std::uint64_t>("-0.0"));
  // An exponent makes the number a float even where it changes nothing, so -0e0 is refused like
  // -0.0.
  EXPECT_FALSE(read<std::int64_t>("-0e0"));
  // 0.0 and -0.0 compare equal, so this does not tell which sign the result has.
  EXPECT_EQ(ok(read<double>("-0")), 0.0);
}

}  // namespace
}  // namespace corvane::json
