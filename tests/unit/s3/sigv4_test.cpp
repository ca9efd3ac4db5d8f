/*
 * Pins the exact text of a signed S3 request: the authorization for fixed credentials and a fixed
 * time, and the encoded path it covers. object_path joins bucket and key into such a path or
 * returns an error, and bucket_path makes the path of a bucket alone. The signing test is given
 * finished paths, so a change in the path builders shows in their own tests and leaves the
 * signatures as they are.
 */
#include "s3/sigv4.hpp"

#include <gtest/gtest.h>

#include "s3/client.hpp"

namespace corvane::s3 {
namespace {

using namespace std::chrono;

// The expected authorizations come from AWS's own signer (@smithy/signature-v4, S3 mode:
// the path signed as sent).
TEST(Signature, MatchesTheSignerOfAwsOverExactlyTheGivenHeaders) {
  const sigv4::Credentials credentials{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};
  const auto time = sys_days(year(2026) / December / 16) + hours(12);
  struct Case {
    const char* method;
    const char* path;
    sigv4::Headers headers;
    std::string payload;
    const char* authorization;
  };
  const Case cases[] = {
      {"PUT",
       "/corvane//upload/u1/photo1.jpg",
       {{"host", "127.0.0.1:9000"}, {"content-type", "application/octet-stream"}},
       "abc",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/default/s3/aws4_request, "
       "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, "
       "Signature=b6ac25a9301b8d219cce29241b80564836bed9ba506bb78020d9e6e677c92c60"},
      {"HEAD",
       "/my%20photos",
       {{"host", "store:1883"}},
       "",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20261216/default/s3/aws4_request, "
       "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
       "Signature=9ae0bc8aa010277f8f61e75e962b5773abbe8eb3649176a8cd5aa2d799fc7b3e"},
  };
  for (const auto& c : cases) {
    auto headers = c.headers;
    const std::string hash = sigv4::sha256_hex(c.payload);
    // The payload hash has to be among the headers before signing, since the expected
    // SignedHeaders name it. They also name x-amz-date, which the caller does not pass, and list
    // the names in sorted order.
    headers.emplace_back("x-amz-content-sha256", hash);
    auto signed_request = sigv4::sign(credentials, "default", "s3", c.method, c.path, headers, hash, time);
    EXPECT_EQ(signed_request.amz_date, "20261216T120000Z");
    EXPECT_EQ(signed_request.authorization, c.authorization) << c.method << " " << c.path;
  }
}

TEST(ObjectPath, KeepsEverySlashAndEncodesEachSegment) {
  // One slash joins bucket and key whatever the key starts with, so a key with a leading slash
  // gives two. Within a segment a space becomes %20, + becomes %2B and é its two UTF-8 bytes
  // %C3%A9, while ~ stays.
  const std::pair<const char*, const char*> cases[] = {
      {"/upload/u1/photo1.jpg", "/corvane//upload/u1/photo1.jpg"},
      {"keep", "/corvane/keep"},
      {"", "/corvane/"},
      {"/upload//photo1.jpg", "/corvane//upload//photo1.jpg"},
      {"/upload/a b+c~d/é.jpg", "/corvane//upload/a%20b%2Bc~d/%C3%A9.jpg"},
      {"/upload/.x/..y", "/corvane//upload/.x/..y"},
      {"a//b", "/corvane/a//b"},
      {"/", "/corvane//"},
      {"dir/", "/corvane/dir/"},
  };
  for (const auto& [key, path] : cases) {
    auto built = object_path("corvane", key);
    ASSERT_TRUE(built) << key;
    EXPECT_EQ(*built, path) << key;
  }
  EXPECT_EQ(bucket_path("my photos"), "/my%20photos");
}

TEST(ObjectPath, RefusesDotSegments) {
  // A segment is refused when it is wholly one or two dots, at the start, middle or end of the
  // key; names such as .x and ..y pass.
  for (const char* key : {"/upload/./photo1.jpg", "/upload/../photo1.jpg", ".", "..", "/upload/u/.."}) {
    auto built = object_path("corvane", key);
    ASSERT_FALSE(built) << key;
    EXPECT_NE(built.error().message().find("segment"), std::string::npos) << built.error().message();
  }
}

}  // namespace
}  // namespace corvane::s3
