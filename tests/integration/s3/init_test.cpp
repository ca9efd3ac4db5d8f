/*
 * Runs init() with URIs for an existing, a missing and an invalid bucket, a port nobody listens on
 * and text that is no usable URI, then compares the returned status and the log. The expected path
 * is to parse the URI, log its parts, look for the bucket, create it if it was not found and
 * report success. An error ends that path, so the last log line shows how far init() got.
 */
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "s3/store.hpp"
#include "s3_testing.hpp"

namespace corvane::s3 {
namespace {

using corvane::testing::run;
using corvane::testing::StdoutCapture;

const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new corvane::testing::DebugLog);

std::string uri_for(const std::string& bucket) {
  std::string endpoint = testing::store_endpoint();
  return "http://S3RVER:" + testing::store_secret() + "@" + endpoint.substr(endpoint.find("://") + 3) +
         "/?bucket=" + bucket;
}

std::string expected_head(const std::string& bucket) {
  // Levels are padded to five characters, hence the space before INFO. The endpoint is logged
  // without the credentials.
  return " INFO corvane::s3: Initializing S3...\n"
         "DEBUG corvane::s3: S3 endpoint: " +
         testing::store_endpoint() +
         "\n"
         "DEBUG corvane::s3: S3 username: S3RVER\n"
         "DEBUG corvane::s3: S3 bucket: " +
         bucket + "\n";
}

Client direct_client() {
  // A client separate from S3_CLIENT, so buckets are prepared and checked independently of what
  // init() publishes.
  auto client = new_s3_client(corvane::testing::test_loop().get_executor(), testing::store_endpoint(),
                              "S3RVER", testing::store_secret());
  EXPECT_TRUE(client);
  return *client;
}

TEST(S3Init, FindsAnExistingBucket) {
  std::string bucket = corvane::testing::unique_name("found");
  ASSERT_TRUE(run(direct_client().create_bucket(bucket)));

  // Opened after the bucket is made, so only the lines from init() enter the exact comparison.
  StdoutCapture capture;
  Status status = run(init(uri_for(bucket)));
  std::string log = capture.log_without_times();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(log, expected_head(bucket) + "DEBUG corvane::s3: Bucket '" + bucket + "' already exists\n" +
                     " INFO corvane::s3: S3 initialized\n");
  ASSERT_NE(S3_BUCKET.find(), nullptr);
  EXPECT_EQ(*S3_BUCKET.find(), bucket);
  ASSERT_NE(S3_CLIENT.find(), nullptr);
  EXPECT_EQ(S3_CLIENT.find()->endpoint(), testing::store_endpoint());
}

TEST(S3Init, CreatesAMissingBucket) {
  std::string bucket = corvane::testing::unique_name("created");
  StdoutCapture capture;
  Status status = run(init(uri_for(bucket)));
  std::string log = capture.log_without_times();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(log, expected_head(bucket) + "DEBUG corvane::s3: Bucket '" + bucket +
                     "' does not exist, creating...\n" + "DEBUG corvane::s3: Bucket '" + bucket +
                     "' created successfully\n" + " INFO corvane::s3: S3 initialized\n");
  EXPECT_EQ(log.find(testing::store_secret()), std::string::npos);
  EXPECT_TRUE(run(direct_client().head_bucket(bucket)));
}

TEST(S3Init, EndsWithTheCreationsError) {
  // Capitals and underscores are not allowed in bucket names, so the lookup finds nothing and the
  // creation is refused; that second error is the one returned.
  std::string bucket = "Not_A_Valid_Bucket";
  StdoutCapture capture;
  Status status = run(init(uri_for(bucket)));
  std::string log = capture.log_without_times();
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().message().starts_with("InvalidBucketName")) << status.error().message();
  EXPECT_EQ(log, expected_head(bucket) + "DEBUG corvane::s3: Bucket '" + bucket +
                     "' does not exist, creating...\n");
}

TEST(S3Init, EndsWhenTheStoreIsDown) {
  asio::io_context io;
  // Port 0 lets the system choose a free port; once the acceptor is closed, connections to it are
  // refused.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  std::string port = std::to_string(probe.local_endpoint().port());
  probe.close();

  StdoutCapture capture;
  Status status = run(init("http://S3RVER:x@127.0.0.1:" + port + "/?bucket=down"));
  std::string log = capture.log_without_times();
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find("port " + port), std::string::npos) << status.error().message();
  // A lookup that cannot connect is treated like a missing bucket, so creation is still attempted.
  // Only the ending is compared, as expected_head() names the running store's endpoint.
  EXPECT_TRUE(log.ends_with("DEBUG corvane::s3: Bucket 'down' does not exist, creating...\n")) << log;
  EXPECT_EQ(log.find("created successfully"), std::string::npos);
}

TEST(S3Init, EndsOnAUriThatCannotBeUsed) {
  for (auto [uri, message] :
       {std::pair{"", "relative URL without a base"}, std::pair{"store:9000", "Invalid host"},
        std::pair{"http://h:99999", "invalid port number"}}) {
    StdoutCapture capture;
    Status status = run(init(uri));
    ASSERT_FALSE(status) << uri;
    EXPECT_EQ(status.error().message(), message) << uri;
    EXPECT_EQ(capture.log_without_times(), " INFO corvane::s3: Initializing S3...\n") << uri;
  }
}

}  // namespace
}  // namespace corvane::s3
