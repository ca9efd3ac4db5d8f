#include "debug_text.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace corvane {
namespace {

TEST(DebugQuoted, EscapesWhatWouldNotReadBackAsItself) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tcr\rlf\n", R"("tab\tcr\rlf\n")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"'single'", R"("'single'")"},
      {"\u0085", R"("\u{85}")"},                                // next line, a C1 control
      {"a\u00a0b", R"("a\u{a0}b")"},                            // no-break space
      {"e\u0301", R"("e\u{301}")"},                             // combining acute accent
      {"\u00e9", "\"\u00e9\""},                                 // precomposed é is printable
      {"\u200b\u200d\ufeff", R"("\u{200b}\u{200d}\u{feff}")"},  // format characters
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},                // line and paragraph separators
      {"\u3000", R"("\u{3000}")"},                              // ideographic space
      {"\ue000", R"("\u{e000}")"},                              // private use
      {"\U000e0001", R"("\u{e0001}")"},                         // language tag
      {"\u0378", R"("\u{378}")"},                               // unassigned
      {"\U0010ffff", R"("\u{10ffff}")"},                        // noncharacter
      {"请取卡 还卡成功", "\"请取卡 还卡成功\""},
      {"\U0001f600", "\"\U0001f600\""},      // emoji
      {"\u0905\u093f", "\"\u0905\u093f\""},  // Devanagari vowel sign (spacing mark) stays
      {"\u094d", R"("\u{94d}")"},            // Devanagari virama (non-spacing) is escaped
      {"bad\xff", R"("bad\xff")"},
      {"\xe4\xb8", R"("\xe4\xb8")"}};
  for (const auto& [text, quoted] : cases) EXPECT_EQ(debug_quoted(text), quoted) << quoted;
}

}  // namespace
}  // namespace corvane
