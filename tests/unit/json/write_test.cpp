/*
 * Checks the JSON writer: cutting a record's text around named fields, the spelling of floats,
 * escapes in strings and the compact form of whole values. Several tests read the output back, so
 * the writer is held to what the parser accepts as well as to fixed texts. Doubles and floats are
 * written by separate functions, each with its own limits for switching to an exponent.
 */
#include "json/write.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "json/read.hpp"

namespace corvane::json {
namespace {

struct Framed {
  std::string head;
  std::string photo;
  std::optional<Value> extra;
  std::string tail;
};
CORVANE_RECORD(Framed, (head, photo, extra, tail))

// Values that look like the cut fields, escapes and a nested key of the same name stay where
// they are.
TEST(RecordWriting, CutsTheTextAroundTheNamedFields) {
  // Once escaped, head contains the name photo with quotes and a colon around it, and extra holds
  // a key named tail. A search for the bare field names would cut at these places.
  Framed record{.head = "a\"photo\":\"",
                .photo = "unused",
                .extra = read<Value>(R"({"tail":"x"})").value(),
                .tail = "unused"};
  const auto pieces = write_around(record, {"photo", "tail"});
  // Two named fields leave three pieces: before, between and after.
  ASSERT_EQ(pieces.size(), 3U);
  // The pieces must not depend on the old contents of the cut fields. The record gets the values
  // that fill the gaps, and its normal text must equal the pieces joined around them; the second
  // gap stays empty.
  record.photo = "QUJD";
  record.tail = "";
  EXPECT_EQ(pieces[0] + "QUJD" + pieces[1] + pieces[2], write(record));
}

TEST(FloatWriting, ShortestFormThatReadsBack) {
  struct Case {
    double value;
    std::string_view text;
  };
  // Whole numbers keep a ".0", so they read back as floats. The exponent form starts at 1e16 on
  // the large side and at 1e-6 on the small side; 1e15 and 0.00001 are still written out.
  const Case cases[] = {
      {3.0, "3.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {120.0, "120.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {123456789012345680.0, "1.2345678901234568e17"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {123.456, "123.456"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f64(out, c.value);
    EXPECT_EQ(out, c.text);
    auto back = parse(out);
    ASSERT_TRUE(back) << out;
    // Equality treats 0.0 and -0.0 as the same, so only the text comparison above guards the sign.
    EXPECT_EQ(back->as_number(), c.value) << out;
  }
}

TEST(FloatWriting, SinglePrecisionValuesAreShortestAsSinglePrecision) {
  struct Case {
    float value;
    std::string_view text;
  };
  // Written as a double, 0.1f would be 0.10000000149011612. The limits differ from those for
  // doubles: the exponent already starts at 1e13, but 0.000001 is still written out.
  const Case cases[] = {
      {0.1f, "0.1"},         {1.5f, "1.5"},
      {3.0f, "3.0"},         {16777216.0f, "16777216.0"},
      {1e13f, "1e13"},       {1e12f, "1000000000000.0"},
      {0.00001f, "0.00001"}, {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},       {3.4028235e38f, "3.4028235e38"},
  };
  for (const auto& c : cases) {
    std::string out;
    write_f32(out, c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(FloatWriting, NonFiniteIsNull) {
  // JSON has no spelling for NaN or infinity, so the number is lost: null is what a reader gets
  // back.
  std::vector<float> custom{1.0f, std::numeric_limits<float>::quiet_NaN(),
                            -std::numeric_limits<float>::infinity()};
  EXPECT_EQ(write(custom), "[1.0,null,null]");
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(TextWriting, EscapesOnlyWhatJsonRequires) {
  std::string text = "a\"b\\c\b\f\n\r\t\x01\x1f\x7f/é中";
  // The zero byte is added separately, because building the string from a literal would stop at
  // it.
  text += '\0';
  EXPECT_EQ(write(text), "\"a\\\"b\\\\c\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é中\\u0000\"");
}

TEST(TextWriting, RoundTripsEveryByteBelowTheAsciiRange) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all += static_cast<char>(c);
  auto back = read<std::string>(write(all));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, all);
}

TEST(ValueWriting, CompactWithNestedObjectsSorted) {
  auto v = parse(R"( { "z" : [ 1 , { "y" : 2 , "x" : -3 } ] , "a" : { } , "m" : [ ] } )");
  ASSERT_TRUE(v);
  // Sorting reaches objects inside arrays, but the elements of an array keep their order.
  EXPECT_EQ(write(*v), R"({"a":{},"m":[],"z":[1,{"x":-3,"y":2}]})");
}

}  // namespace
}  // namespace corvane::json
