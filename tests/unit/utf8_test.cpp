#include "utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::utf8 {
namespace {

TEST(WhiteSpace, SplitsAndTrimsAtEveryUnicodeWhiteSpaceCharacter) {
  const struct {
    std::string_view text;
    std::vector<std::string_view> words;
    std::string_view trimmed;
  } cases[] = {
      {"", {}, ""},
      {" \t\n\v\f\r", {}, ""},
      {"a", {"a"}, "a"},
      {"  a  b ", {"a", "b"}, "a  b"},
      {"a\u00a0b\u3000c\u2028d\u0085e\u1680f\u200ag",
       {"a", "b", "c", "d", "e", "f", "g"},
       "a\u00a0b\u3000c\u2028d\u0085e\u1680f\u200ag"},
      {"\u2000x\u205f", {"x"}, "x"},
      // Zero-width space and the byte-order mark are not white space.
      {"a\u200bb\ufeff", {"a\u200bb\ufeff"}, "a\u200bb\ufeff"},
      // An ill-formed byte is part of a word.
      {"\xff \xc3", {"\xff", "\xc3"}, "\xff \xc3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_white_space(c.text), c.words) << c.text;
    EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
  }
}

}  // namespace
}  // namespace corvane::utf8
