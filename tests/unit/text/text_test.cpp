/*
 * Tables of inputs and results for the small byte-level text helpers: trimming, ASCII case, hex
 * digits, percent escapes and form pairs. Malformed input is not an error in the decoders; what
 * cannot be decoded stays in the text as it was.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(Trim, CutsTheGivenBlanksAtBothEnds) {
  struct Case {
    std::string_view input;
    std::string_view cut;
    std::string_view trimmed;
  };
  // The second column is the set of characters to cut: blanks leaves \r\n in place, and
  // controls_and_space leaves \x7f. The last input needs its length given because it starts with a
  // NUL.
  const Case cases[] = {
      {"", blanks, ""},
      {" \t ", blanks, ""},
      {"\t a b \t", blanks, "a b"},
      {"a\r\n", blanks, "a\r\n"},
      {" a\r\n", " \t\r\n", "a"},
      {std::string_view("\0\x1f x \x7f", 6), controls_and_space, "x \x7f"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.input, c.cut), c.trimmed) << c.input;
}

TEST(Iequals, IgnoresOnlyAsciiCase) {
  // [ and { differ by the same bit as a capital and its small letter, so folding must be limited
  // to letters.
  const std::tuple<std::string_view, std::string_view, bool> cases[] = {
      {"", "", true},
      {"Content-Length", "content-length", true},
      {"abc", "abcd", false},
      {"INFO", "info", true},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä differ outside ASCII
      {"a-z", "A-Z", true},
      {"[", "{", false},
  };
  for (const auto& [a, b, equal] : cases) EXPECT_EQ(iequals(a, b), equal) << a << " / " << b;
  EXPECT_EQ(ascii_lower("MiXeD-9\xC3\x84"), "mixed-9\xC3\x84");
}

TEST(HexValue, ReadsBothCases) {
  // / and : are the neighbours of 0 and 9 in ASCII and catch a range check that is off by one.
  const std::pair<char, int> cases[] = {{'0', 0},  {'9', 9},  {'a', 10}, {'F', 15},
                                        {'g', -1}, {'/', -1}, {':', -1}};
  for (auto [c, value] : cases) EXPECT_EQ(hex_value(c), value) << c;
}

TEST(PercentDecode, KeepsEscapesThatAreNotTwoHexDigits) {
  // The flag turns + into a space, but a plus decoded from %2B stays a plus.
  const std::tuple<std::string_view, bool, std::string_view> cases[] = {
      {"a%20b", false, "a b"},   {"%e4%B8%ad", false, "中"},
      {"%zz%4", false, "%zz%4"}, {"100%", false, "100%"},
      {"a+b", false, "a+b"},     {"a+b%2B", true, "a b+"},
      {"%2", true, "%2"},        {"%00", false, std::string_view("\0", 1)},
  };
  for (const auto& [input, plus, decoded] : cases) EXPECT_EQ(percent_decode(input, plus), decoded) << input;
}

TEST(FormPairs, SplitsAndDecodesPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(form_pairs(""), Pairs{});
  // Empty stretches between ampersands are skipped, while a pair with an empty name is kept.
  EXPECT_EQ(form_pairs("a=1&&b&c=&=d"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}}));
  // The split is at the first = and comes before decoding, so later equals signs, escaped or
  // plain, belong to the value.
  EXPECT_EQ(form_pairs("k=a+b%20c%2B%3D=x"), (Pairs{{"k", "a b c+==x"}}));
  EXPECT_EQ(form_pairs("k=%zz%4"), (Pairs{{"k", "%zz%4"}}));
  EXPECT_EQ(form_pairs("d=%ff&"), (Pairs{{"d", "\xff"}}));
}

}  // namespace
}  // namespace corvane::text
