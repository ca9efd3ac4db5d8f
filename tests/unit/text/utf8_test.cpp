#include "text/utf8.hpp"

#include <gtest/gtest.h>

namespace corvane::text {
namespace {

TEST(ValidUtf8, RejectsEveryIllFormedSequence) {
  for (std::string_view bad :
       {"\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE4\xB8", "\xFF", "a\x80"}) {
    EXPECT_FALSE(valid_utf8(bad)) << bad;
  }
  for (std::string_view good :
       {"", "abc", "创建数据库", "\xF0\x9F\x98\x80", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF"}) {
    EXPECT_TRUE(valid_utf8(good)) << good;
  }
}

TEST(DecodeUtf8, AdvancesPastOneCodePoint) {
  std::string_view text = "a中\xF0\x9F\x98\x80\xE4";
  std::size_t at = 0;
  EXPECT_EQ(decode_utf8(text, at), U'a');
  EXPECT_EQ(decode_utf8(text, at), U'中');
  EXPECT_EQ(at, 4u);
  EXPECT_EQ(decode_utf8(text, at), U'\U0001F600');
  EXPECT_EQ(decode_utf8(text, at), std::nullopt);
  EXPECT_EQ(at, 8u);
}

TEST(ToUtf8Lossy, ReplacesEachBrokenSequenceOnce) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"abc", "abc"},
      {"\xff", "\xEF\xBF\xBD"},
      {"a\xE4\xB8z", "a\xEF\xBF\xBDz"},
      {"\xE4\xB8\xE4\xB8\xAD", "\xEF\xBF\xBD中"},
      {"\xC0\xAF\xAF!", "\xEF\xBF\xBD!"},
  };
  for (const auto& [input, output] : cases) EXPECT_EQ(to_utf8_lossy(std::string(input)), output) << input;
}

}  // namespace
}  // namespace corvane::text
