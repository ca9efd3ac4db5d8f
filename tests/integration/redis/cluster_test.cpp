/*
 * Runs the keyed functions and cluster connections against a live cluster of three masters. The
 * suite set-up publishes the node list and a unique key prefix through the environment and
 * initialises the pool once. The tests then go through that pool or open connections of their own,
 * to the whole list or to a single node. The single-node connections give a second view: they
 * count keys, drive a slot migration and show where a write landed. The pool and the prefix are
 * shared, so keys that one test leaves behind are visible to the next.
 */
#include <gtest/gtest.h>

#include "harness.hpp"
#include "redis/commands.hpp"
#include "redis/slots.hpp"
#include "test_servers.hpp"

namespace corvane::redis {
namespace {

using namespace testing;
using corvane::testing::server_setting;

class RedisCluster : public ::testing::Test {
 protected:
  // The environment is loaded before init(), because the URI list and the prefix reach the pool
  // through it and not as arguments.
  static void SetUpTestSuite() {
    uris_ = new std::string(server_setting("CORVANE_TEST_REDIS_CLUSTER_URIS"));
    prefix_ = new std::string(corvane::testing::unique_name("corvane-test"));
    corvane::testing::load_env({{"CVN_REDIS_URI", *uris_}, {"CVN_REDIS_DB", *prefix_}});
    run(init());
  }

  static const std::string& uris() { return *uris_; }
  static const std::string& prefix() { return *prefix_; }

  // Keeps the listed order, so that index i here and index i in connect_to_each mean the same
  // node; the migration test relies on this.
  static std::vector<std::string> nodes() {
    std::vector<std::string> list;
    for (auto piece : split_uri_list(uris())) list.emplace_back(piece);
    return list;
  }

  // Both are null until SetUpTestSuite has run, so uris() and prefix() may be called only after
  // it.
  static inline std::string* uris_ = nullptr;
  static inline std::string* prefix_ = nullptr;
};

// One plain connection to each node, in the listed order.
Task<std::vector<RedisConn>> connect_to_each(const std::vector<std::string>& nodes) {
  std::vector<RedisConn> conns;
  for (const auto& node : nodes) {
    auto conn = co_await connect(node);
    EXPECT_TRUE(conn) << node;
    // A node that cannot be reached is reported but left out, which shortens the list and shifts
    // later indices. Callers therefore check for three connections before they index.
    if (conn) conns.push_back(std::move(*conn));
  }
  co_return conns;
}

TEST_F(RedisCluster, KeyedFunctionsWorkAndKeysSpreadOverEveryNode) {
  run([]() -> Task<void> {
    EXPECT_TRUE(co_await hset(names::card, std::uint64_t{42}, "{}"));
    EXPECT_TRUE(co_await hset(names::card, std::uint64_t{7}, "[]"));
    // The card was written with the number 42 and is read with the text "42": numeric fields are
    // stored in decimal.
    EXPECT_EQ(*co_await hget(names::card, "42"), "{}");
    const Pairs cards = {{"42", "{}"}, {"7", "[]"}};
    EXPECT_EQ(*co_await hgetall(names::card), cards);
    std::vector<std::uint64_t> macs = {42, 7};
    EXPECT_TRUE(co_await hdel_many(names::card, macs));
    EXPECT_TRUE((*co_await hgetall(names::card)).empty());
    EXPECT_TRUE(co_await set(names::groups, "[]"));
    EXPECT_EQ(*co_await get(names::groups), "[]");
    // Nothing writes this key under the unique prefix, so a missing key must read as an empty
    // optional and not as an error.
    EXPECT_EQ(*co_await get(names::areas), std::nullopt);

    // With the slots split evenly over three masters, the chance that 60 keys miss one of them
    // altogether is below one in a billion.
    constexpr int keys = 60;
    for (int i = 0; i < keys; ++i) {
      auto conn = co_await get_conn();
      CO_ASSERT(conn);
      EXPECT_TRUE(
          co_await exec(**conn, Command("SET").arg(prefix() + ":spread:" + std::to_string(i)).arg("x")));
    }
    auto conns = co_await connect_to_each(nodes());
    CO_ASSERT(conns.size() == 3);
    std::size_t total = 0;
    for (auto& conn : conns) {
      // KEYS lists only what the asked node holds, so it goes to each master by itself; a sum of
      // 60 then shows that no key was lost or stored twice.
      auto found = co_await query<Reply>(conn, Command("KEYS").arg(prefix() + ":spread:*"));
      CO_ASSERT(found);
      EXPECT_GT(found->elements.size(), 0u) << "every master holds some of the keys";
      total += found->elements.size();
    }
    EXPECT_EQ(total, std::size_t{keys});
  }());
}

TEST_F(RedisCluster, SpeaksResp3OnEveryNodeWhateverTheUrisAsk) {
  run([]() -> Task<void> {
    std::string resp2_list;
    // The option has to follow every node, not just the list: nodes A and B become
    // "A?protocol=resp2,B?protocol=resp2".
    for (const auto& node : nodes()) resp2_list += (resp2_list.empty() ? "" : ",") + node + "?protocol=resp2";
    auto conn = co_await connect(resp2_list);
    CO_ASSERT(conn);
    EXPECT_TRUE(conn->is_cluster());
    auto hash = prefix() + ":resp3";
    EXPECT_TRUE(co_await exec(*conn, Command("HSET").arg(hash).arg("f").arg("v")));
    auto reply = co_await query<Reply>(*conn, Command("HGETALL").arg(hash));
    // HGETALL is answered with a map in RESP3 and a flat array in RESP2, so the reply type reveals
    // which protocol is really spoken.
    EXPECT_EQ(reply->type, ReplyType::Map);
    const Pairs expected = {{"f", "v"}};
    EXPECT_EQ(*co_await query<Pairs>(*conn, Command("HGETALL").arg(hash)), expected);
  }());
}

// A failed query is reported here and yields an empty string, so a caller that compares with "OK"
// fails as well instead of reading a missing value.
Task<std::string> text_of(RedisConn& conn, Command command) {
  auto reply = co_await query<std::string>(conn, std::move(command));
  EXPECT_TRUE(reply) << reply.error().message();
  co_return reply ? *reply : std::string();
}

// Moves the slot of a key to another master while a connection with the old layout keeps
// using it: first ASK redirections during the move, then MOVED once it is done.
TEST_F(RedisCluster, FollowsAskDuringASlotMigrationAndMovedAfterIt) {
  run(
      []() -> Task<void> {
        auto client = co_await connect(uris());
        CO_ASSERT(client);
        auto key = prefix() + ":migrating";
        // This write also marks the owner: the node that counts a key in this slot below is the
        // one to move it from.
        EXPECT_TRUE(co_await exec(*client, Command("HSET").arg(key).arg("f").arg("before")));

        auto node_list = nodes();
        auto conns = co_await connect_to_each(node_list);
        CO_ASSERT(conns.size() == 3);
        auto slot = cluster::key_slot(key);
        std::vector<std::string> ids;
        std::size_t owner = 0;
        for (std::size_t i = 0; i < conns.size(); ++i) {
          ids.push_back(co_await text_of(conns[i], Command("CLUSTER").arg("MYID")));
          auto count = co_await query<Reply>(
              conns[i], Command("CLUSTER").arg("COUNTKEYSINSLOT").arg(std::uint64_t{slot}));
          if (count && count->integer > 0) owner = i;
        }
        // Any other master will do. With owner 2 the target is 0, and the remaining node, (2 + 2)
        // % 3, is 1.
        std::size_t target = (owner + 1) % 3;
        auto target_port = parse_redis_uri(node_list[target])->port;

        auto slot_arg = std::to_string(slot);
        // The target is set to import before the owner is set to migrate. Once migrating, the
        // owner sends clients on with ASK for keys it lacks, and the target must already be ready
        // to take them.
        EXPECT_EQ(co_await text_of(
                      conns[target],
                      Command("CLUSTER").arg("SETSLOT").arg(slot_arg).arg("IMPORTING").arg(ids[owner])),
                  "OK");
        EXPECT_EQ(co_await text_of(
                      conns[owner],
                      Command("CLUSTER").arg("SETSLOT").arg(slot_arg).arg("MIGRATING").arg(ids[target])),
                  "OK");
        // The owner sends the key straight to the target: 0 is the database and 5000 the timeout
        // in milliseconds. The slot itself stays with the owner for now.
        EXPECT_EQ(co_await text_of(conns[owner], Command("MIGRATE")
                                                     .arg("127.0.0.1")
                                                     .arg(std::uint64_t{target_port})
                                                     .arg("")
                                                     .arg("0")
                                                     .arg("5000")
                                                     .arg("KEYS")
                                                     .arg(key)),
                  "OK");

        // The owner still has the slot but no longer the key, so it answers ASK and the client
        // must repeat the read on the target.
        auto during = co_await query<std::optional<std::string>>(*client, Command("HGET").arg(key).arg("f"));
        EXPECT_EQ(*during, "before") << "read through ASK from the importing node";

        // The target hears of its new slot first, so that at no step does every node deny owning
        // it. The third node is told too, rather than left to learn it from the others.
        for (auto i : {target, owner, (owner + 2) % 3}) {
          EXPECT_EQ(
              co_await text_of(conns[i],
                               Command("CLUSTER").arg("SETSLOT").arg(slot_arg).arg("NODE").arg(ids[target])),
              "OK");
        }
        // The client still has the old layout and writes to the old owner, which now answers
        // MOVED.
        EXPECT_TRUE(co_await exec(*client, Command("HSET").arg(key).arg("f").arg("after")));
        auto after = co_await query<std::optional<std::string>>(*client, Command("HGET").arg(key).arg("f"));
        EXPECT_EQ(*after, "after");
        // Read over the plain connection to the target, so the value is known to come from that
        // node.
        auto on_target =
            co_await query<std::optional<std::string>>(conns[target], Command("HGET").arg(key).arg("f"));
        EXPECT_EQ(*on_target, "after") << "the write went to the new owner";
      }(),
      60s);
}

TEST_F(RedisCluster, FailsToConnectWhenNoListedNodeAnswersOrTheListIsBad) {
  run([]() -> Task<void> {
    auto nowhere = "redis://127.0.0.1:" + std::to_string(free_port()) +
                   ",redis://127.0.0.1:" + std::to_string(free_port());
    auto conn = co_await connect(nowhere);
    CO_ASSERT(!conn);
    EXPECT_TRUE(conn.error().message().starts_with("Failed to connect to any Redis cluster node"))
        << conn.error().message();

    // The first piece is a working node, yet the empty second piece fails the whole list: a bad
    // list is not used in part.
    Pool pool(RedisManager(nodes()[0] + ","), 4);
    auto borrowed = co_await pool.get();
    CO_ASSERT(!borrowed);
    EXPECT_EQ(borrowed.error().message(),
              "Error occurred while creating a new object: Redis URI did not parse: empty text");
  }());
}

}  // namespace
}  // namespace corvane::redis
