#include "redis/uri.hpp"

#include <gtest/gtest.h>

#include "redis/cluster.hpp"

namespace corvane::redis {
namespace {

TEST(RedisUriParsing, ReadsTheFormsOfARedisUri) {
  struct Case {
    const char* text;
    RedisUri expected;
  };
  std::vector<Case> cases = {
      {"redis://127.0.0.1?protocol=resp3", {.host = "127.0.0.1", .protocol = Protocol::Resp3}},
      {"redis://localhost:6380", {.host = "localhost", .port = 6380}},
      {"redis://h?protocol=3", {.host = "h", .protocol = Protocol::Resp3}},
      {"redis://h?protocol=resp2", {.host = "h"}},
      {"redis://h?protocol=2&other=x", {.host = "h"}},
      {"rediss://cache.local:6390/3", {.tls = true, .host = "cache.local", .port = 6390, .database = 3}},
      {"redis://h/", {.host = "h"}},
      {"redis://user:p%40ss@h", {.host = "h", .username = "user", .password = "p@ss"}},
      {"redis://:secret@h", {.host = "h", .password = "secret"}},
      {"redis://user@h", {.host = "h", .username = "user"}},
      {"redis://[::1]:7000", {.host = "::1", .port = 7000}},
      {"REDIS://h", {.host = "h"}},
  };
  for (const auto& c : cases) {
    auto uri = parse_redis_uri(c.text);
    ASSERT_TRUE(uri) << c.text << ": " << uri.error().message();
    EXPECT_EQ(*uri, c.expected) << c.text;
  }
}

TEST(RedisUriParsing, RefusesTextsThatAreNotRedisUris) {
  for (const char* text :
       {"", " redis://h", "h:6379", "http://h", "redis://", "redis://h:0", "redis://h:99999",
        "redis://h:port", "redis://h/db", "redis://h/-1", "redis://h?protocol=resp4",
        "redis://h?protocol=", "redis+unix:///tmp/redis.sock", "unix:///tmp/redis.sock"}) {
    auto uri = parse_redis_uri(text);
    ASSERT_FALSE(uri) << text;
    EXPECT_TRUE(uri.error().message().starts_with("Redis URI did not parse: ")) << uri.error().message();
  }
}

TEST(UriList, SplitsAtEveryCommaKeepingEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(split_uri_list(""), (Pieces{""}));
  EXPECT_EQ(split_uri_list("redis://a"), (Pieces{"redis://a"}));
  EXPECT_EQ(split_uri_list("redis://a,"), (Pieces{"redis://a", ""}));
  EXPECT_EQ(split_uri_list("redis://a,,redis://b"), (Pieces{"redis://a", "", "redis://b"}));
  EXPECT_EQ(split_uri_list("redis://a, redis://b"), (Pieces{"redis://a", " redis://b"}));
}

TEST(ClusterNodeList, AcceptsNodesThatAgreeOnCredentialsAndTls) {
  auto nodes = cluster::parse_node_list({"redis://u:p@a:1?protocol=resp2", "redis://u:p@b:2"});
  ASSERT_TRUE(nodes) << nodes.error().message();
  EXPECT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[1].host, "b");
}

TEST(ClusterNodeList, RefusesEmptyPiecesUnixSocketsAndDisagreement) {
  using Pieces = std::vector<std::string_view>;
  for (const auto& pieces :
       {Pieces{"redis://a", ""}, Pieces{"redis://a", "redis+unix:///tmp/s"},
        Pieces{"redis://u:p@a", "redis://u:q@b"}, Pieces{"redis://u:p@a", "redis://v:p@b"},
        Pieces{"redis://a", "rediss://b"}, Pieces{"redis://a", " redis://b"}}) {
    EXPECT_FALSE(cluster::parse_node_list(pieces)) << pieces[0] << "," << pieces[1];
  }
}

}  // namespace
}  // namespace corvane::redis
