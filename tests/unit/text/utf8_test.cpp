/*
 * Covers UTF-8 checking, decoding and repair, and the splitting and trimming of text at Unicode
 * white space. valid_utf8 judges a whole text, decode_utf8 walks it one code point at a time
 * through a position the caller keeps, and to_utf8_lossy replaces what is broken. The white space
 * functions accept ill-formed text too.
 */
#include "text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::text {
namespace {

TEST(ValidUtf8, RejectsEveryIllFormedSequence) {
  // In order: overlong forms of two and three bytes, a surrogate, a value above U+10FFFF, a
  // sequence cut short, a byte UTF-8 never uses, and a continuation byte without a lead.
  for (std::string_view bad :
       {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\xFF", "a\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
  // The last two are the edges that must still pass: U+FFFF and U+10FFFF.
  for (std::string_view good :
       {"", "abc", "创建数据库", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(valid_utf8(good)) << good;
  }
}

// Long ASCII runs are read a word at a time: a bad or good sequence counts wherever it falls
// against the words.
TEST(ValidUtf8, FindsASequenceAtAnyPlaceInALongText) {
  // 72 bytes are nine words of eight, so the sequence meets each offset within such a word, in
  // early and late words alike.
  for (std::size_t at = 0; at < 72; ++at) {
    for (std::string_view bad : {"\xFF", "\xE4\xB8", "\xED\xA0\x80"}) {
      std::string text = std::string(at, 'a') + std::string(bad) + std::string(72 - at, 'b');
      EXPECT_FALSE(valid_utf8(text)) << at << ' ' << bad;
      // With nothing after it, the cut-off sequence must be refused at the very end of the text as
      // well.
      EXPECT_FALSE(valid_utf8(std::string(at, 'a') + std::string(bad))) << at << ' ' << bad;
    }
    EXPECT_TRUE(valid_utf8(std::string(at, 'a') + "中" + std::string(72 - at, 'b'))) << at;
  }
}

TEST(DecodeUtf8, AdvancesPastOneCodePoint) {
  std::string_view text = "a中\xF0\x9F\x98\x80\xE4";
  std::size_t at = 0;
  EXPECT_EQ(decode_utf8(text, at), U'a');
  EXPECT_EQ(decode_utf8(text, at), U'中');
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(decode_utf8(text, at), U'\U0001F600');
  // A failed decode leaves the position at the broken byte, here 1 + 3 + 4 = 8, so a caller
  // looping on it must step on by itself.
  EXPECT_EQ(decode_utf8(text, at), std::nullopt);
  EXPECT_EQ(at, 8u);
}

TEST(ToUtf8Lossy, ReplacesEachBrokenSequenceOnce) {
  // A lead byte and the continuation bytes after it become one mark together: C0 AF AF gives one,
  // not three. A new lead byte ends the broken sequence, so the whole character after E4 B8
  // survives.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "abc"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xE4\xB8z", "a\xEF\xBF\xBDz"},
      {"\xE4\xB8\xE4\xB8\xAD", "\xEF\xBF\xBD中"},
      {"\xC0\xAF\xAF!", "\xEF\xBF\xBD!"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(to_utf8_lossy(std::string(input)), output) << input;
}

TEST(WhiteSpace, SplitsAndTrimsAtEveryUnicodeWhiteSpaceCharacter) {
  // Runs of white space give no empty words, and trimming leaves the inner run alone: "  a  b "
  // splits into a and b but trims to "a  b".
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
}  // namespace corvane::text
