/*
 * Checks how a store URI becomes a config and how a failed answer of the store becomes one line of
 * text. parse_s3_uri yields endpoint, keys and bucket, or an error whose message is compared word
 * for word. error_text needs no config: it works from the status and the body alone.
 */
#include "s3/uri.hpp"

#include <gtest/gtest.h>

#include "s3/client.hpp"

namespace corvane::s3 {
namespace {

struct UriCase {
  const char* uri;
  const char* endpoint;
  const char* access_key;
  const char* secret_key;
  const char* bucket;
};

TEST(S3Uri, FollowsTheWebUrlRules) {
  // URL parsing drops the default port of a scheme, so http with :80 ends up at 1883 just like
  // http with no port. Host names are lowercased and converted for http and https, but s3 is no
  // special scheme and keeps its capitals. The keys stay percent-encoded, while the bucket is
  // form-decoded: my+photos%21 gives "my photos!". The first bucket parameter wins, and an empty
  // one gives an empty name; the default applies when the parameter is absent.
  const UriCase cases[] = {
      {"http://store", "http://store:1883", "", "", "corvane"},
      {"http://store:80", "http://store:1883", "", "", "corvane"},
      {"http://store:9000/ignored/path#frag", "http://store:9000", "", "", "corvane"},
      {"https://store:443", "https://store:1883", "", "", "corvane"},
      {"https://store:8443", "https://store:8443", "", "", "corvane"},
      {"HTTP://STORE.Example:9000", "http://store.example:9000", "", "", "corvane"},
      {"http://[::1]:9000", "http://[::1]:9000", "", "", "corvane"},
      {"http://[0:0::1]", "http://[::1]:1883", "", "", "corvane"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000", "", "", "corvane"},
      {"http://ak@h", "http://h:1883", "ak", "", "corvane"},
      {"http://ak:sk@h", "http://h:1883", "ak", "sk", "corvane"},
      {"http://a%2Fk:s%2Bk@h", "http://h:1883", "a%2Fk", "s%2Bk", "corvane"},
      {"http://h/?bucket=photos", "http://h:1883", "", "", "photos"},
      {"http://h/?bucket=", "http://h:1883", "", "", ""},
      {"http://h/?bucket", "http://h:1883", "", "", ""},
      {"http://h/?bucket=a&bucket=b", "http://h:1883", "", "", "a"},
      {"http://h/?x=1&bucket=my+photos%21", "http://h:1883", "", "", "my photos!"},
      {"http://h/?Bucket=x", "http://h:1883", "", "", "corvane"},
      {"s3://Store:9000", "s3://Store:9000", "", "", "corvane"},
      {"http://AK:SK@１２７．０．０．１:9000", "http://127.0.0.1:9000", "AK", "SK", "corvane"},
      {"https://BÜCHER.example", "https://xn--bcher-kva.example:1883", "", "", "corvane"},
  };
  for (const auto& c : cases) {
    auto config = parse_s3_uri(c.uri);
    ASSERT_TRUE(config) << c.uri << ": " << config.error().message();
    EXPECT_EQ(config->endpoint, c.endpoint) << c.uri;
    EXPECT_EQ(config->access_key, c.access_key) << c.uri;
    EXPECT_EQ(config->secret_key, c.secret_key) << c.uri;
    EXPECT_EQ(config->bucket, c.bucket) << c.uri;
  }
}

TEST(S3Uri, RejectsWithTheParsersTextOrInvalidHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:9000", "relative URL without a base"},
      {"store:9000", "Invalid host"},
      {"mailto:someone", "Invalid host"},
      {"http://h:70000", "invalid port number"},
      {"http://", "empty host"},
      {"https://:9000", "empty host"},
      {"http://xn--a:9000", "invalid international domain name"},
  };
  for (const auto& [uri, message] : cases) {
    auto config = parse_s3_uri(uri);
    ASSERT_FALSE(config) << uri;
    EXPECT_EQ(config.error().message(), message) << uri;
  }
}

TEST(S3Errors, ReadTheCodeAndMessageOfTheAnswer) {
  EXPECT_EQ(error_text(404,
                       "<?xml version=\"1.0\"?><Error><Code>NoSuchKey</Code><Message>The specified key does "
                       "not exist.</Message><Key>x</Key></Error>"),
            "NoSuchKey: The specified key does not exist.");
  // XML entities are decoded in the message, so &quot;b&quot; reads as "b" in quotes.
  EXPECT_EQ(
      error_text(400, "<Error><Code>Bad</Code><Message>a &quot;b&quot; &amp; &lt;c&gt;</Message></Error>"),
      "Bad: a \"b\" & <c>");
  // Without a message the code stands alone, with no colon; an empty body falls back to the status
  // number.
  EXPECT_EQ(error_text(403, "<Error><Code>AccessDenied</Code></Error>"), "AccessDenied");
  EXPECT_EQ(error_text(404, ""), "S3 store answered 404");
}

}  // namespace
}  // namespace corvane::s3
