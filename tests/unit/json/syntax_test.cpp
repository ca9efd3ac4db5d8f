/*
 * Fixes which texts the parser accepts as one JSON value and the exact message, with line and
 * column, for those it refuses. Syntax errors are taken from Document::parse, while errors about a
 * value that does not fit its type come from read, and both give positions in the same form. The
 * remaining tests cover whitespace, escapes, the nesting limit and long escaped strings.
 */
#include <gtest/gtest.h>

#include "json/document.hpp"
#include "json/read.hpp"

namespace corvane::json {
namespace {

TEST(JsonSyntax, RejectsTextsThatAreNotOneJsonValue) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Lines count from 1, and a column is the number of bytes read on that line. An early end
  // therefore points at the last byte: {"a":1 has six bytes and fails at column 6, and the empty
  // text at column 0. For a bad surrogate the column is that of the byte after the escape: the
  // quote and six characters make 7, so 8.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,,2]", "expected value at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"[01]", "invalid number at line 1 column 3"},
      {"trux", "expected ident at line 1 column 1"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[1e999]", "number out of range at line 1 column 6"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"{\"a\":\n  }", "expected value at line 2 column 3"},
  };
  for (const auto& c : cases) {
    auto doc = Document::parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message(), c.error) << c.text;
  }
}

// The syntax message must not trip over a sequence that ends the string early for the scanner
// (found by the fuzzer: a lead byte followed by the closing quote, then a closer or a comma).
TEST(JsonSyntax, RejectsAnInvalidUtf8SequenceBeforeACloserOrComma) {
  // F3 announces a sequence of four bytes, but at most three follow here, the closing quote among
  // them. Only the refusal is checked, not the wording.
  EXPECT_FALSE(Document::parse("\"\xf3\"}").ok());
  EXPECT_FALSE(Document::parse("\"\xf3\"]").ok());
  EXPECT_FALSE(Document::parse("\"\xf3\",1").ok());
}

TEST(JsonSyntax, AcceptsSurroundingWhitespaceAndEscapes) {
  // The pair d83d de00 is one character beyond 16 bits: 0x10000 + (0x3D << 10) + 0x200 is U+1F600.
  // An escaped slash is read as a plain one.
  auto v = read<std::string>(" \t\r\n\"\\u00e9\\ud83d\\ude00\\/\" \n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, "é😀/");
}

// 128 open brackets are the deepest allowed. One more fails at the bracket that goes too deep, at
// column 129, before the closing ones are looked at.
TEST(JsonSyntax, LimitsNesting) {
  std::string deep(128, '[');
  deep += std::string(128, ']');
  EXPECT_TRUE(Document::parse(deep));
  std::string too_deep(129, '[');
  too_deep += std::string(129, ']');
  auto doc = Document::parse(too_deep);
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(JsonSyntax, PositionsOfDataErrorsCountLines) {
  auto r = read<std::vector<std::uint8_t>>("[1,\n  2,\n  300]");
  ASSERT_FALSE(r);
  // The text is valid JSON, but 300 is above the 255 of a u8. The position is the last digit of
  // the number: two blanks and three digits make column 5.
  EXPECT_EQ(r.error().message(), "invalid value: integer `300`, expected u8 at line 3 column 5");
}

TEST(JsonSyntax, EscapedTextsSurviveTheDocument) {
  // The escape after 5000 plain characters means the text has to be unescaped, while its neighbour
  // can be taken as it stands; both must come out whole.
  std::string text = "[\"" + std::string(5000, 'x') + "\\n\",\"plain\"]";
  auto v = read<std::vector<std::string>>(text);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], std::string(5000, 'x') + "\n");
  EXPECT_EQ((*v)[1], "plain");
}

}  // namespace
}  // namespace corvane::json
