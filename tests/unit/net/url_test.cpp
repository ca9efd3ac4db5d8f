#include "net/url.hpp"

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

struct Serialized {
  const char* input;
  const char* serialized;
};

TEST(WebUrl, SerializesAsTheStandardDoes) {
  const Serialized cases[] = {
      {"http://example.com", "http://example.com/"},
      {"HTTP://EXAMPLE.COM:8123/", "http://example.com:8123/"},
      {"http://example.com:80/x", "http://example.com/x"},
      {"https://example.com:443", "https://example.com/"},
      {"https://example.com:8443", "https://example.com:8443/"},
      {"ws://h:80", "ws://h/"},
      {"ftp://h:21", "ftp://h/"},
      {"http://h:", "http://h/"},
      {"http://[::1]:9000", "http://[::1]:9000/"},
      {"http://[0:0:0:0:0:0:0:1]", "http://[::1]/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/"},
      {"http://[1:0:2:3:4:5:6:7]/", "http://[1:0:2:3:4:5:6:7]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://0x7f.0.0.1/", "http://127.0.0.1/"},
      {"http://0177.0x.1/", "http://127.0.0.1/"},
      {"http://h:00080/", "http://h/"},
      {"http://user:pa%40ss@h/", "http://user:pa%40ss@h/"},
      {"http://us er@h/", "http://us%20er@h/"},
      {"http://a@b@h/", "http://a%40b@h/"},
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e%2E/b/%7e%zz", "http://h/b/%7e%zz"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h//x", "http://h//x"},
      {"http:\\\\h\\p", "http://h/p"},
      {"http:h:9000", "http://h:9000/"},
      {"  http://h/\t ", "http://h/"},
      {"http://h/?a b='c'#f g", "http://h/?a%20b=%27c%27#f%20g"},
      {"redis://Host:6379/0?x='y'", "redis://Host:6379/0?x='y'"},
      {"clickhouse:8123", "clickhouse:8123"},
      {"file:///tmp/x", "file:///tmp/x"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->serialize(), c.serialized) << c.input;
  }
}

TEST(WebUrl, RejectsWithTheParsersTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "relative URL without a base"},
      {"127.0.0.1:8123", "relative URL without a base"},
      {"//h/x", "relative URL without a base"},
      {"http://h:65536/", "invalid port number"},
      {"http://h:12a/", "invalid port number"},
      {"http://", "empty host"},
      {"http://:80/", "empty host"},
      {"http://a b/", "invalid domain character"},
      {"http://[::1/", "invalid IPv6 address"},
      {"http://[1:2]/", "invalid IPv6 address"},
      {"http://256.0.0.1/", "invalid IPv4 address"},
      {"http://08.0.0.1/", "invalid IPv4 address"},
      {"http://a.0x1/", "invalid IPv4 address"},
      {"http://ex%zz.com/", "invalid domain character"},
  };
  for (const auto& [input, message] : cases) {
    auto url = parse_web_url(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error().message(), message) << input;
  }
}

// The domain of a special scheme is percent-decoded, mapped by UTS #46 (non-transitional, no
// STD3 rules, no hyphen or length checks), checked for forbidden characters and only then
// read as an IPv4 address; other schemes keep their host as written.
TEST(WebUrl, MapsDomainsAsTheHostParserDoes) {
  const Serialized cases[] = {
      {"http://ＬＯＣＡＬＨＯＳＴ:8123/db", "http://localhost:8123/db"},
      {"http://AK:SK@１２７．０．０．１:9000", "http://AK:SK@127.0.0.1:9000/"},
      {"http://BÜCHER.example/", "http://xn--bcher-kva.example/"},
      {"http://b%C3%BCcher.example/", "http://xn--bcher-kva.example/"},
      {"http://XN--BCHER-KVA.example/", "http://xn--bcher-kva.example/"},
      {"http://Ｅｘａｍｐｌｅ。ＣＯＭ/", "http://example.com/"},
      {"http://faß.de/", "http://xn--fa-hia.de/"},
      {"http://ﬁ.example/", "http://fi.example/"},
      {"http://０ｘ７Ｆ．１/", "http://127.0.0.1/"},
      {"http://-a-.ab--c/", "http://-a-.ab--c/"},
      {"http://a..b./", "http://a..b./"},
      {"file://ＬＯＣＡＬＨＯＳＴ/x", "file:///x"},
      {"s3://BÜCHER:9000", "s3://B%C3%9CCHER:9000"},
  };
  for (const auto& c : cases) {
    auto url = parse_web_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message();
    EXPECT_EQ(url->serialize(), c.serialized) << c.input;
  }
}

TEST(WebUrl, RejectsDomainsTheMappingRejects) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://xn--a/", "invalid international domain name"},     // not Punycode
      {"http://a\u200Db/", "invalid international domain name"},  // a joiner out of context
      {"http://\u0627a/", "invalid international domain name"},   // right-to-left and left-to-right
      {"http://%FF/", "invalid international domain name"},       // not UTF-8
      {"http://%C2%AD/", "empty host"},                           // maps to nothing
      {"http://ａ　ｂ/", "invalid domain character"},             // maps to a space
      {"http://１２７．０．０．２５６/", "invalid IPv4 address"},
  };
  for (const auto& [input, message] : cases) {
    auto url = parse_web_url(input);
    ASSERT_FALSE(url) << input;
    EXPECT_EQ(url.error().message(), message) << input;
  }
}

TEST(WebUrl, KeepsComponentsInTheirWrittenForm) {
  auto url = parse_web_url("https://ak%2Fx:s%3Ak@Store.Example:9000/p?bucket=a+b");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "ak%2Fx");
  EXPECT_EQ(url->password, "s%3Ak");
  EXPECT_EQ(url->host, "store.example");
  EXPECT_EQ(url->port, 9000);
  EXPECT_EQ(url->path, "/p");
  EXPECT_EQ(url->query, "bucket=a+b");
}

TEST(WebUrl, TellsWhichUrlsCanCarryCredentials) {
  EXPECT_TRUE(parse_web_url("http://h/")->can_carry_credentials());
  EXPECT_TRUE(parse_web_url("foo://h")->can_carry_credentials());
  EXPECT_FALSE(parse_web_url("host:8123")->can_carry_credentials());
  EXPECT_FALSE(parse_web_url("foo:///x")->can_carry_credentials());
  EXPECT_FALSE(parse_web_url("file://h/x")->can_carry_credentials());
}

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(percent_encode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(percent_encode("a b/c?d=é"), "a%20b%2Fc%3Fd%3D%C3%A9");
}

}  // namespace
}  // namespace corvane::net
