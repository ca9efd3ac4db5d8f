#include <gtest/gtest.h>

#include <map>

#include "harness.hpp"
#include "redis/commands.hpp"
#include "redis/conn.hpp"
#include "redis/slots.hpp"
#include "test_servers.hpp"

// A cluster connection while the master of its key hangs and the cluster promotes the replica,
// on the cluster of redis-failover.server (three masters, one replica each).
namespace corvane::redis {
namespace {

using namespace testing;
using corvane::testing::server_setting;

Task<Result<Reply>> send_on(RedisConn& conn, Command command) {
  co_return co_await conn.send(command);
}

std::string text_of(RedisConn& conn, Command command) {
  auto reply = finish(query<std::string>(conn, std::move(command)));
  return reply ? *reply : std::string();
}

// The value of "name:value" among the lines of an INFO or CLUSTER INFO text.
std::string info_field(const std::string& info, const std::string& name) {
  auto at = info.find("\n" + name + ":");
  if (at == std::string::npos && info.starts_with(name + ":")) at = 0;
  if (at == std::string::npos) return {};
  auto begin = info.find(':', at) + 1;
  return info.substr(begin, info.find_first_of("\r\n", begin) - begin);
}

struct Placement {
  std::uint16_t master = 0;
  std::uint16_t replica = 0;
};

// Who serves `slot` as the node at `port` sees it, from its CLUSTER SLOTS reply.
std::optional<Placement> placement_of(RedisConn& conn, std::uint16_t slot) {
  auto reply = finish(send_on(conn, Command("CLUSTER").arg("SLOTS")));
  if (!reply) return std::nullopt;
  for (const auto& range : reply->elements) {
    const auto& e = range.elements;
    if (e.size() < 4 || slot < e[0].integer || slot > e[1].integer) continue;
    return Placement{static_cast<std::uint16_t>(e[2].elements[1].integer),
                     static_cast<std::uint16_t>(e[3].elements[1].integer)};
  }
  return std::nullopt;
}

class Cluster {
 public:
  explicit Cluster(const std::string& uris) {
    for (auto piece : split_uri_list(uris)) {
      auto uri = parse_redis_uri(piece).value();
      nodes_.emplace(uri.port, finish(connect(std::string(piece))).value());
    }
  }

  RedisConn& node(std::uint16_t port) { return nodes_.at(port); }

  // Where `slot` lives once every node sees the cluster whole and the slot's replica holds its
  // master's data, so that it can take over; an earlier run may have just swapped the roles.
  std::optional<Placement> ready_placement(std::uint16_t slot) {
    for (int i = 0; i < 300; ++i) {
      auto placement = placement_of(nodes_.begin()->second, slot);
      if (placement && every_node_ok() && replica_in_sync(placement->replica)) return placement;
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  bool replica_in_sync(std::uint16_t port) {
    auto info = text_of(node(port), Command("INFO").arg("replication"));
    return info_field(info, "role") == "slave" && info_field(info, "master_link_status") == "up";
  }

  pid_t pid_of(std::uint16_t port) {
    return std::stoi(info_field(text_of(node(port), Command("INFO").arg("server")), "process_id"));
  }

 private:
  bool every_node_ok() {
    for (auto& [port, conn] : nodes_) {
      if (info_field(text_of(conn, Command("CLUSTER").arg("INFO")), "cluster_state") != "ok") return false;
    }
    return true;
  }

  std::map<std::uint16_t, RedisConn> nodes_;
};

// Before, the command waited for the frozen master for as long as it was frozen, and was
// answered by it once it woke, just before it learnt that it had been replaced and dropped
// the write.
TEST(ClusterFailover, ACommandToAFrozenMasterIsAnsweredByThePromotedReplicaAndTheWriteStays) {
  const std::string uris = server_setting("CORVANE_TEST_REDIS_FAILOVER_URIS");
  Cluster nodes(uris);
  const std::string key = corvane::testing::unique_name("failover");
  auto placement = nodes.ready_placement(cluster::key_slot(key));
  ASSERT_TRUE(placement) << "the cluster did not become whole with every replica in sync";
  auto client = finish(connect(uris)).value();
  ASSERT_TRUE(finish(send_on(client, Command("HSET").arg(key).arg("f").arg("before"))));

  {
    Frozen master(nodes.pid_of(placement->master));
    ASSERT_TRUE(master.stopped());
    auto write = start(send_on(client, Command("HSET").arg(key).arg("f").arg("during")));
    // Voting the master out takes a few times the cluster's node timeout (1 s here).
    if (write.wait_for(20s) != std::future_status::ready) {
      master.thaw();
      if (write.wait_for(30s) != std::future_status::ready) std::abort();
      FAIL() << "the write waited for the frozen master";
    }
    auto reply = write.get();
    ASSERT_TRUE(reply) << reply.error().message();
    EXPECT_FALSE(reply->is_error()) << reply->text;
    auto on_replica = finish(
        query<std::optional<std::string>>(nodes.node(placement->replica), Command("HGET").arg(key).arg("f")));
    ASSERT_TRUE(on_replica) << "the replica does not serve the slot: " << on_replica.error().message();
    EXPECT_EQ(*on_replica, "during");
  }

  // The old master comes back as a replica of the new one and takes its data.
  bool rejoined = false;
  for (int i = 0; i < 300 && !rejoined; ++i) {
    rejoined = nodes.replica_in_sync(placement->master);
    if (!rejoined) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(rejoined) << "the old master did not come back as a replica";
  auto after = finish(query<std::optional<std::string>>(client, Command("HGET").arg(key).arg("f")));
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "during");
}

}  // namespace
}  // namespace corvane::redis
