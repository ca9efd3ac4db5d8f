#include "redis/slots.hpp"

#include <gtest/gtest.h>

namespace corvane::redis::cluster {
namespace {

TEST(KeySlot, IsTheXmodemCrc16OfTheKeyModulo16384) {
  EXPECT_EQ(crc16("123456789"), 0x31C3);
  EXPECT_EQ(key_slot("foo"), 12182);
  EXPECT_EQ(key_slot("bar"), 5061);
  EXPECT_EQ(key_slot(""), 0);
}

TEST(KeySlot, HashesOnlyTheFirstNonEmptyHashTag) {
  struct Case {
    const char* key;
    const char* hashed;
  };
  for (auto c : std::vector<Case>{{"{user1000}.following", "user1000"},
                                  {"foo{bar}{zap}", "bar"},
                                  {"foo{{bar}}zap", "{bar"},
                                  {"foo{}{bar}", "foo{}{bar}"},
                                  {"foo{bar", "foo{bar"},
                                  {"}foo{bar}", "bar"}}) {
    EXPECT_EQ(key_slot(c.key), crc16(c.hashed) % slot_count) << c.key;
  }
}

TEST(CommandKey, IsTheFirstArgumentOfKeyedCommands) {
  EXPECT_EQ(command_key(Command("HGET").arg("corvane:card").arg("42")), "corvane:card");
  EXPECT_EQ(command_key(Command("get").arg("k")), "k");
  EXPECT_EQ(command_key(Command("CLUSTER").arg("SLOTS")), std::nullopt);
  EXPECT_EQ(command_key(Command("ping")), std::nullopt);
}

TEST(Redirect, ReadsMovedAndAskWithTheirTargets) {
  EXPECT_EQ(parse_redirect("MOVED 3999 127.0.0.1:6381", "10.0.0.1"),
            (Redirect{Redirect::Kind::Moved, 3999, {"127.0.0.1", 6381}}));
  EXPECT_EQ(parse_redirect("ASK 0 ::1:7000", "x"), (Redirect{Redirect::Kind::Ask, 0, {"::1", 7000}}));
  EXPECT_EQ(parse_redirect("MOVED 16383 :7001", "127.0.0.1"),
            (Redirect{Redirect::Kind::Moved, 16383, {"127.0.0.1", 7001}}));
  for (const char* text : {"WRONGTYPE Operation", "MOVED 16384 h:1", "MOVED x h:1", "MOVED 1", "ASK 1 host",
                           "MOVED 1 h:port", "MOVEDX 1 h:1"}) {
    EXPECT_EQ(parse_redirect(text, "h"), std::nullopt) << text;
  }
}

TEST(Redirect, TransientErrorsAreRetried) {
  EXPECT_TRUE(is_transient_error("TRYAGAIN Multiple keys request during rehashing of slot"));
  EXPECT_TRUE(is_transient_error("CLUSTERDOWN The cluster is down"));
  EXPECT_TRUE(is_transient_error("LOADING Redis is loading the dataset in memory"));
  EXPECT_FALSE(is_transient_error("WRONGTYPE Operation against a key holding the wrong kind of value"));
  EXPECT_FALSE(is_transient_error("TRYAGAINX"));
}

Reply node(const char* host, std::int64_t port) {
  return Reply::aggregate(ReplyType::Array, {Reply::bulk(host), Reply::integer_of(port), Reply::bulk("id")});
}

Reply range(std::int64_t start, std::int64_t stop, Reply master) {
  return Reply::aggregate(ReplyType::Array, {Reply::integer_of(start), Reply::integer_of(stop),
                                             std::move(master), node("10.0.0.9", 1)});
}

TEST(SlotMap, LearnsMastersFromClusterSlots) {
  auto reply = Reply::aggregate(ReplyType::Array,
                                {range(0, 5460, node("127.0.0.1", 7000)), range(5461, 10922, node("", 7001)),
                                 range(10923, 16383, node("127.0.0.1", 7002))});
  auto map = SlotMap::from_cluster_slots(reply, "127.0.0.5");
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(*map->node_for(0), (NodeAddress{"127.0.0.1", 7000}));
  EXPECT_EQ(*map->node_for(5461), (NodeAddress{"127.0.0.5", 7001}));
  EXPECT_EQ(*map->node_for(16383), (NodeAddress{"127.0.0.1", 7002}));
  EXPECT_EQ(map->nodes().size(), 3u) << "replicas are not routed to";

  map->assign(0, NodeAddress{"127.0.0.1", 7002});
  EXPECT_EQ(*map->node_for(0), (NodeAddress{"127.0.0.1", 7002}));
  EXPECT_EQ(*map->node_for(1), (NodeAddress{"127.0.0.1", 7000}));
}

TEST(SlotMap, LeavesUncoveredSlotsWithoutANode) {
  auto map =
      SlotMap::from_cluster_slots(Reply::aggregate(ReplyType::Array, {range(0, 10, node("h", 1))}), "h");
  ASSERT_TRUE(map);
  EXPECT_NE(map->node_for(10), nullptr);
  EXPECT_EQ(map->node_for(11), nullptr);
}

TEST(SlotMap, RefusesMalformedReplies) {
  for (const auto& reply : {Reply::bulk("x"), Reply::aggregate(ReplyType::Array, {range(5, 4, node("h", 1))}),
                            Reply::aggregate(ReplyType::Array, {range(0, 16384, node("h", 1))}),
                            Reply::aggregate(ReplyType::Array, {range(0, 1, node("h", 0))}),
                            Reply::aggregate(ReplyType::Array, {Reply::aggregate(ReplyType::Array, {})})}) {
    EXPECT_FALSE(SlotMap::from_cluster_slots(reply, "h"));
  }
}

TEST(NodeAddress, BracketsIpv6Hosts) {
  EXPECT_EQ((NodeAddress{"127.0.0.1", 6379}).text(), "127.0.0.1:6379");
  EXPECT_EQ((NodeAddress{"::1", 6379}).text(), "[::1]:6379");
}

}  // namespace
}  // namespace corvane::redis::cluster
