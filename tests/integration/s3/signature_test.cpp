/*
 * Sends GET requests signed by hand, and uploads through the library's client, and compares the
 * error codes that the test store answers with. Signing holds inputs that are valid by default, so
 * a case names its path and the one thing it changes; refusal signs, sends and cuts the answer
 * down to a code. The first case must succeed in a bucket made beforehand, as that shows that a
 * later refusal comes from the changed field.
 */
#include <gtest/gtest.h>

#include "net/http_client.hpp"
#include "s3/client.hpp"
#include "s3/sigv4.hpp"
#include "s3_testing.hpp"

// The test store checks signatures as production stores do; these requests are signed by
// hand to show what it refuses.
namespace corvane::s3 {
namespace {

using corvane::testing::run;
using namespace std::chrono;

// Designated initializers must follow the order of these fields. The time is taken when the object
// is built, shortly before the request is signed.
struct Signing {
  std::string access_key = "S3RVER";
  std::string secret_key = testing::store_secret();
  std::string sent_path;
  bool send_content_type = true;
  system_clock::time_point time = system_clock::now();
};

// The store's error code for a GET of `sent_path` signed as `signing` says; "" on success.
std::string refusal(const Signing& signing) {
  const std::string endpoint = testing::store_endpoint();
  // A GET has no body, so the hash is that of no bytes. The header and the signature must carry
  // the same value.
  const std::string hash = sigv4::sha256_hex("");
  sigv4::Headers headers{{"host", endpoint.substr(endpoint.find("://") + 3)},
                         {"x-amz-content-sha256", hash},
                         {"content-type", "text/plain"}};
  auto signature = sigv4::sign({signing.access_key, signing.secret_key}, "default", "s3", "GET",
                               signing.sent_path, headers, hash, signing.time);
  net::Request request;
  request.url = endpoint + signing.sent_path;
  // All three headers are signed. Leaving content-type out here makes the signature cover a header
  // that the store does not receive.
  for (auto& [name, value] : headers) {
    if (name != "content-type" || signing.send_content_type) request.headers.add(name, value);
  }
  // The date comes from the signature, since the store needs the signed time to compute the same
  // value.
  request.headers.add("x-amz-date", signature.amz_date);
  request.headers.add("authorization", signature.authorization);
  net::Client http(corvane::testing::test_loop().get_executor());
  auto response = run(http.send(request));
  // The prefix keeps a failed connection from being taken for one of the store's codes.
  if (!response) return "transport: " + response.error().message();
  if (response->status >= 200 && response->status < 300) return "";
  std::string text = error_text(response->status, response->body);
  // "NoSuchKey: The specified key does not exist." becomes "NoSuchKey"; a text without a colon
  // stays whole.
  return text.substr(0, text.find(':'));
}

TEST(SignatureCheck, TheStoreRefusesWhatAProductionStoreRefuses) {
  Client client = new_s3_client(corvane::testing::test_loop().get_executor(), testing::store_endpoint(),
                                "S3RVER", testing::store_secret())
                      .value();
  const std::string bucket = corvane::testing::unique_name("signed");
  ASSERT_TRUE(run(client.create_bucket(bucket)));
  const std::string path = "/" + bucket;

  EXPECT_EQ(refusal({.sent_path = path}), "");
  EXPECT_EQ(refusal({.secret_key = "wrong", .sent_path = path}), "SignatureDoesNotMatch");
  EXPECT_EQ(refusal({.access_key = "NOBODY", .sent_path = path}), "InvalidAccessKeyId");
  EXPECT_EQ(refusal({.sent_path = path, .send_content_type = false}), "AccessDenied");
  // The signature is right for its own time, so only the age of the request is left to refuse.
  EXPECT_EQ(refusal({.sent_path = path, .time = system_clock::now() - hours(1)}), "RequestTimeTooSkewed");
  // The raw path and the decoded key encoded again must give one canonical URI: a key's
  // leading "/" sent as %2F does not.
  EXPECT_EQ(refusal({.sent_path = path + "/%2Fupload/u/photo1.jpg"}), "SignatureDoesNotMatch");
  // NoSuchKey is the good outcome here: the signature was accepted and the store went on to look
  // for the object.
  EXPECT_EQ(refusal({.sent_path = path + "//upload/u/photo1.jpg"}), "NoSuchKey");
}

TEST(SignatureCheck, AWronglySignedRequestFailsWithTheStoresCode) {
  Client wrong = new_s3_client(corvane::testing::test_loop().get_executor(), testing::store_endpoint(),
                               "S3RVER", "not-the-secret")
                     .value();
  // This bucket is not created first, so the code also shows that the signature is checked before
  // the bucket is looked up.
  auto put = run(wrong.put_object(corvane::testing::unique_name("signed"), "/upload/u/photo1.jpg", "x"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().message().starts_with("SignatureDoesNotMatch: ")) << put.error().message();

  // The secret is the right one, so only the access key can be the cause.
  Client stranger = new_s3_client(corvane::testing::test_loop().get_executor(), testing::store_endpoint(),
                                  "NOBODY", testing::store_secret())
                        .value();
  auto unknown =
      run(stranger.put_object(corvane::testing::unique_name("signed"), "/upload/u/photo1.jpg", "x"));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message().starts_with("InvalidAccessKeyId: ")) << unknown.error().message();
}

}  // namespace
}  // namespace corvane::s3
