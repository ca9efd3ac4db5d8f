/*
 * Holds the Base64 coders to one canonical text per byte string, in the standard alphabet with
 * padding and in the URL alphabet without. The whole-text encoder is checked against fixed strings
 * and then serves as the reference for the streaming encoder and the decoder.
 */
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::text {
namespace {

TEST(Base64, EncodesWithTheStandardAlphabetAndPadding) {
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
  // The bits of these bytes fall into the groups 62, 63, 62, 63, the two places where the standard
  // and URL alphabets differ.
  EXPECT_EQ(base64_encode(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

TEST(Base64, StreamsTheSameTextWhateverThePiecesAre) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i * 7);
  for (std::size_t size : {0U, 1U, 2U, 3U, 4U, 5U, 99U, 100U}) {
    const std::string_view whole = std::string_view(bytes).substr(0, size);
    // Pieces of 1, 2, 4, 7 and 64 bytes end inside a group of three, so the stream has to carry
    // bytes over to the next append.
    for (std::size_t piece : {1U, 2U, 3U, 4U, 7U, 64U}) {
      Base64Stream stream;
      std::string text;
      for (std::size_t at = 0; at < whole.size(); at += piece) stream.append(whole.substr(at, piece), text);
      // finish writes the bytes still held back, with their padding; for size 0 it runs without
      // any append and must add nothing.
      stream.finish(text);
      EXPECT_EQ(text, base64_encode(whole)) << size << " in pieces of " << piece;
    }
  }
}

TEST(Base64, DecodesEveryByteBackFromItsEncoding) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Dropping 0 to 5 bytes leaves lengths 256 down to 251, which meets each remainder by three
  // twice and so each form of padding.
  for (std::size_t n = 0; n <= 5; ++n) {
    const std::string piece = bytes.substr(n);
    EXPECT_EQ(base64_decode(base64_encode(piece)), piece) << n;
  }
}

TEST(Base64, RejectsTextThatIsNotCanonical) {
  for (const char* text : {
           "Zg",            // padding left out
           "Zm8",           // padding left out
           "Zh==",          // leftover bits in the last character
           "Zm9=",          // leftover bits in the last character
           "Zg=",           // short padding
           "Zg===",         // too much padding
           "====",          // padding alone
           "Zg==Zg==",      // padding inside
           "Zm9v\nYg==",    // line break
           "Zm9v Yg==",     // blank
           "Zm9v-_==",      // URL-safe alphabet
           "http://x/a.j",  // not Base64 at all
           "data:image/jpeg;base64,Zm9v",
       }) {
    EXPECT_FALSE(base64_decode(text)) << text;
  }
  EXPECT_EQ(base64_decode("Zm9vYg=="), "foob");
  // Four letters of the alphabet are valid Base64 even when they look like a word: the values 7,
  // 19, 19, 15 make the bytes 1d 34 cf.
  EXPECT_EQ(base64_decode("HTTP"), std::string("\x1d\x34\xcf", 3));
}

TEST(Base64Url, EncodesWithoutPaddingInTheUrlAlphabet) {
  EXPECT_EQ(base64url_encode(""), "");
  EXPECT_EQ(base64url_encode("f"), "Zg");
  EXPECT_EQ(base64url_encode("fo"), "Zm8");
  EXPECT_EQ(base64url_encode("foo"), "Zm9v");
  EXPECT_EQ(base64url_encode("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64url_encode("\xFB\xFF\xBF"), "-_-_");
}

TEST(Base64Url, DecodesOnlyCanonicalText) {
  EXPECT_EQ(base64url_decode("Zm9vYmE"), "fooba");
  EXPECT_EQ(base64url_decode("-_-_"), "\xFB\xFF\xBF");
  EXPECT_EQ(base64url_decode(""), "");
  // A lone last character, as in Z or Zm9vY, carries six bits and cannot make a byte. Zh and Zm9
  // have leftover bits that are not zero, unlike Zm8, which is accepted below.
  const std::vector<std::string> refused = {"Zg==", "Zm9v+", "Zm9v/w", "Z", "Zm9vY", "Zh", "Zm9", "Zm 9v"};
  for (const auto& text : refused) EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
  EXPECT_NE(base64url_decode("Zm8"), std::nullopt);
}

}  // namespace
}  // namespace corvane::text
