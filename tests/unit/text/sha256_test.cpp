/*
 * Checks that a digest fed piece by piece equals the one-call digest of the joined text, both
 * against fixed hex values.
 */
#include "text/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::text {
namespace {

TEST(Sha256, PiecesGiveTheDigestOfTheirJoinedText) {
  struct Case {
    std::vector<std::string> pieces;
    std::string hex;
  };
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  // No piece and one empty piece both give the digest of empty text, and an empty piece between
  // others changes nothing.
  for (const auto& [pieces, hex] : std::vector<Case>{
           {{}, empty}, {{""}, empty}, {{"abc"}, abc}, {{"a", "", "bc"}, abc}, {{"ab", "c"}, abc}}) {
    Sha256 digest;
    std::string joined;
    for (const auto& piece : pieces) {
      digest.add(piece);
      joined += piece;
    }
    EXPECT_EQ(digest.hex(), hex) << joined;
    EXPECT_EQ(sha256_hex(joined), hex);
  }
}

}  // namespace
}  // namespace corvane::text
