/*
 * Breaks or slows the path between a client and a real Redis and checks which commands fail, which
 * are answered and how soon. The tests cover three levels: a single Link, a NodeManager that opens
 * links anew, and a cluster connection that repeats requests. Faults come from a proxy in front of
 * the test server, from freezing a server process or from killing a client on the server. Commands
 * that are expected to hang are begun with start(), which gives a future, so that the test can
 * inject the fault meanwhile and bound the wait.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "fault_proxy.hpp"
#include "harness.hpp"
#include "redis/commands.hpp"
#include "redis/conn.hpp"
#include "redis/link.hpp"
#include "redis/node.hpp"
#include "test_servers.hpp"

// Single-node and cluster connections against faults injected between them and a real Redis.
namespace corvane::redis {
namespace {

using namespace testing;
using corvane::testing::FaultProxy;
using corvane::testing::server_setting;

FaultProxy proxy_to_test_redis() {
  return FaultProxy("127.0.0.1",
                    static_cast<std::uint16_t>(std::stoi(server_setting("CORVANE_TEST_REDIS_PORT"))));
}

// Gives settings that point at the proxy and that a test may still change, such as keepalive or
// the silence limit, before it opens a connection.
LinkSettings settings_for(const FaultProxy& proxy, std::string_view query = "") {
  return LinkSettings::from(parse_redis_uri(proxy.uri(query)).value());
}

// The node and the command are taken by value, so the coroutine owns them for as long as it runs,
// even when the caller passed temporaries.
Task<Result<Reply>> send(std::shared_ptr<NodeManager> node, Command command) {
  co_return co_await node->send(encode(command));
}

TEST(HungPeer, FailsTheWaitingCommandAfterKeepaliveAndTheNextCommandReconnects) {
  auto proxy = proxy_to_test_redis();
  auto settings = settings_for(proxy);
  // With one probe, a dead peer is noticed after about 1 s idle plus 1 s for the unanswered probe,
  // far inside the 20 s allowed below.
  settings.keepalive = Keepalive{.idle = 1s, .interval = 1s, .probes = 1};
  auto node = finish(NodeManager::connect(settings)).value();
  const std::string key = corvane::testing::unique_name("hung");

  proxy.inject(FaultProxy::Fault::Stall, "GET");
  auto waiting = start(send(node, Command("GET").arg(key)));
  // The connection may be dropped only once the command has reached the proxy; otherwise the test
  // would not show a command that is already waiting.
  ASSERT_TRUE(proxy.wait_stalled(5s));
  if (!proxy.vanish()) GTEST_SKIP() << "this system does not let a test drop a connection silently";

  // Without keepalive the reply would be awaited for as long as the system keeps the socket.
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready) << "the command still waits";
  auto failed = waiting.get();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("lost"), std::string::npos) << failed.error().message();

  proxy.release();
  // No explicit reconnect: the node opens a new link when the next command is sent.
  auto next = finish(send(node, Command("SET").arg(key).arg("v")));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(finish(send(node, Command("GET").arg(key))).value().text, "v");
  // One connection from the start and one for the commands after the loss; the second of these
  // reuses the new link.
  EXPECT_EQ(proxy.accepted().size(), 2u);
}

// Like send(), but on a bare link, which has no node manager to replace it when it breaks.
Task<Result<Reply>> send_link(std::shared_ptr<Link> link, Command command) {
  co_return co_await link->send(encode(command));
}

TEST(SilenceLimit, ALargeReplyThatKeepsArrivingIsNotCutHoweverLongItTakes) {
  auto proxy = proxy_to_test_redis();
  auto settings = settings_for(proxy);
  // The limit is on the silence between arriving bytes, not on the time of the whole reply.
  settings.silence_limit = 1s;
  auto link = finish(Link::open(settings)).value();
  const std::string key = corvane::testing::unique_name("slow-reply");
  constexpr int fields = 4000;
  Command fill("HSET");
  fill.arg(key);
  for (int i = 0; i < fields; ++i) fill.arg(std::to_string(i)).arg(std::string(100, 'v'));
  // The hash is filled before the proxy is slowed, so only the read is paced.
  auto filled = finish(send_link(link, std::move(fill)));
  ASSERT_TRUE(filled) << filled.error().message();

  // About 430 kB in pieces of 16 kB a tenth of a second apart: no gap near the limit, and the
  // whole reply takes well over twice as long as the limit.
  proxy.pace_replies(16 * 1024, 100ms);
  const auto started = std::chrono::steady_clock::now();
  auto reply = finish(send_link(link, Command("HGETALL").arg(key)));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply) << reply.error().message();
  // Names and values are counted separately: 4000 fields give 8000 elements.
  EXPECT_EQ(reply->elements.size(), 2u * fields);
  // Guards the test itself: 430 kB makes about 27 pieces, so some 2.6 s. A reply faster than 2 s
  // would pass without proving anything.
  EXPECT_GT(took, 2 * *settings.silence_limit) << "the reply came too fast to show the rule";
  EXPECT_FALSE(link->broken());
  // Pacing is lifted before the clean-up; the DEL also shows that the link still works.
  proxy.pace_replies(16 * 1024, 0ms);
  EXPECT_TRUE(finish(send_link(link, Command("DEL").arg(key))));
}

// A large reply that comes slowly: its sender hears that it has begun with the first bytes,
// once, long before the rest is in.
TEST(ReplyBegun, IsToldWithTheFirstBytesOfAReplyNotAtItsEnd) {
  auto proxy = proxy_to_test_redis();
  auto link = finish(Link::open(settings_for(proxy))).value();
  const std::string key = corvane::testing::unique_name("begun");
  Command fill("HSET");
  fill.arg(key);
  for (int i = 0; i < 2000; ++i) fill.arg(std::to_string(i)).arg(std::string(100, 'v'));
  ASSERT_TRUE(finish(send_link(link, std::move(fill))));

  // About 215 kB in pieces of 16 kB a tenth of a second apart: over a second in all.
  proxy.pace_replies(16 * 1024, 100ms);
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> begun;
  // The lambda captures nothing and takes all it needs as parameters, which are kept in the
  // coroutine's frame; captures would be gone with the temporary lambda. `begun` is passed by
  // reference and outlives the call, as finish() waits for the result.
  auto reply = finish([](std::shared_ptr<Link> on, std::string hash,
                         std::vector<Clock::time_point>& told) -> Task<Result<Reply>> {
    co_return co_await on->send(encode(Command("HGETALL").arg(hash)), 1,
                                [&told] { told.push_back(Clock::now()); });
  }(link, key, begun));
  const auto ended = Clock::now();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->elements.size(), 4000u);
  ASSERT_EQ(begun.size(), 1u);
  // About 14 pieces put some 1.3 s between the first and the last, so 700 ms leaves room. A
  // callback made at the end of the reply would give nearly zero.
  EXPECT_GT(ended - begun.front(), 700ms);
  proxy.pace_replies(16 * 1024, 0ms);
  EXPECT_TRUE(finish(send_link(link, Command("DEL").arg(key))));
}

TEST(SilenceLimit, AServerThatAnswersNothingFailsEveryWaitingCommandAtTheLimit) {
  // A server of its own, because it is about to be frozen and the shared one is needed by other
  // tests.
  RedisProcess server;
  server.start();
  auto settings = LinkSettings::from(parse_redis_uri(server.uri()).value());
  settings.silence_limit = 1s;
  auto link = finish(Link::open(settings)).value();
  // Shows that the link works, so the failures below come from the silence and not from the
  // set-up.
  ASSERT_TRUE(finish(send_link(link, Command("PING"))));

  // The system still keeps the connection of a stopped process alive, so keepalive would notice
  // nothing; only the silence limit can end the wait. Declared after the server, so it is
  // destroyed before it.
  Frozen frozen(server.pid());
  ASSERT_TRUE(frozen.stopped());
  std::vector<std::future<Result<Reply>>> waiting;
  // Two commands share the link, so that both have a reply owed when the limit is reached.
  for (const char* key : {"a", "b"}) waiting.push_back(start(send_link(link, Command("GET").arg(key))));
  for (auto& command : waiting) {
    ASSERT_EQ(command.wait_for(10s), std::future_status::ready) << "the command still waits";
    auto failed = command.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "Redis at 127.0.0.1:" + std::to_string(server.port()) +
                                            " sent nothing for 1000 ms while replies were owed");
  }
  // Unlike after a slow reply, the link is given up as a whole.
  EXPECT_TRUE(link->broken());
}

TEST(RetrySchedule, RetriesAfterOneToTwoSecondsThenEverySixtyToOneHundredTwenty) {
  auto proxy = proxy_to_test_redis();
  proxy.refuse(true);
  // A hundred times faster than in service; the set-up of RESP3 makes a refused link fail.
  RetrySchedule schedule;
  // At this rate 1 to 2 s become 10 to 20 ms, and 60 to 120 s become 600 to 1200 ms.
  schedule.clock_rate = 100;
  auto opened = start(NodeManager::connect(settings_for(proxy, "?protocol=resp3"), schedule));
  // Four attempts give the three gaps checked below. The loop gives up after about 5 s, and the
  // size check then reports it.
  for (int i = 0; i < 500 && proxy.accepted().size() < 4; ++i) std::this_thread::sleep_for(10ms);
  // From here the next attempt gets through. It comes at most about 1.2 s later, so the 10 s wait
  // is ample.
  proxy.refuse(false);
  ASSERT_EQ(opened.wait_for(10s), std::future_status::ready);
  ASSERT_TRUE(opened.get());

  auto times = proxy.accepted();
  ASSERT_GE(times.size(), 4u);
  // The time between attempt i and the next, so i + 1 must be a valid index; the size check above
  // allows i up to 2.
  auto gap = [&](std::size_t i) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(times[i + 1] - times[i]);
  };
  // Scaled: 1 to 2 s, then 60 to 120 s; the upper bounds leave room for a busy machine.
  EXPECT_GE(gap(0), 10ms);
  EXPECT_LE(gap(0), 20ms + 150ms);
  for (std::size_t i : {1u, 2u}) {
    EXPECT_GE(gap(i), 600ms) << i;
    EXPECT_LE(gap(i), 1200ms + 150ms) << i;
  }
}

// The connection is held by reference and must outlive the task; the command is the coroutine's
// own copy.
Task<Result<Reply>> send_on(RedisConn& conn, Command command) {
  co_return co_await conn.send(command);
}

// The id of a client that waits in BLPOP on the node, or "".
std::string blocked_client(RedisConn& node) {
  auto list = finish(send_on(node, Command("CLIENT").arg("LIST"))).value().text;
  for (std::size_t start = 0; start < list.size();) {
    // The last line may have no newline; find() then gives npos, which is cut down to the size of
    // the text.
    std::size_t end = std::min(list.find('\n', start), list.size());
    std::string_view line(list.data() + start, end - start);
    if (line.find(" cmd=blpop") != std::string_view::npos && line.starts_with("id=")) {
      // For "id=17 addr=..." the first space is at 5, so 5 - 3 = 2 characters from position 3 give
      // "17".
      return std::string(line.substr(3, line.find(' ') - 3));
    }
    start = end + 1;
  }
  return {};
}

TEST(ClusterMaster, ARequestWhoseMasterLinkIsCutMidwayIsSentAgainAndAnswered) {
  const std::string uris = server_setting("CORVANE_TEST_REDIS_CLUSTER_URIS");
  auto cluster = finish(connect(uris)).value();
  // Plain connections to watch and steer the nodes, apart from the cluster connection that is busy
  // with the blocked request.
  std::vector<RedisConn> nodes;
  for (auto piece : split_uri_list(uris)) nodes.push_back(finish(connect(std::string(piece))).value());
  const std::string key = corvane::testing::unique_name("lost");

  // BLPOP on a missing key with timeout 0 waits without end, so the request is surely unanswered
  // when its link is cut.
  auto waiting = start(send_on(cluster, Command("BLPOP").arg(key).arg("0")));
  // Asks every node in turn for up to 500 rounds, 10 ms apart. `other` is an id to pass over, so
  // that the second search does not take the killed client for the new one.
  auto find_blocked = [&](const std::string& other) -> std::pair<RedisConn*, std::string> {
    for (int i = 0; i < 500; ++i) {
      for (auto& node : nodes) {
        if (auto id = blocked_client(node); !id.empty() && id != other) return {&node, id};
      }
      std::this_thread::sleep_for(10ms);
    }
    return {nullptr, {}};
  };
  auto [master, first] = find_blocked("");
  ASSERT_NE(master, nullptr) << "the request never reached its master";
  // The server closes the connection under the waiting request; the cluster connection sees its
  // link break with a reply owed.
  ASSERT_TRUE(finish(send_on(*master, Command("CLIENT").arg("KILL").arg("ID").arg(first))));

  auto [same_master, second] = find_blocked(first);
  // A new id on the same node means that the request came again over a new connection, to the
  // master that still owns the key.
  ASSERT_EQ(same_master, master) << "the request was not sent again to the master of its key";
  ASSERT_TRUE(finish(send_on(*master, Command("RPUSH").arg(key).arg("v"))));
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  auto reply = waiting.get();
  ASSERT_TRUE(reply) << reply.error().message();
  // BLPOP answers with the key and then the value, so the pushed text is the second element.
  ASSERT_EQ(reply->elements.size(), 2u);
  EXPECT_EQ(reply->elements[1].text, "v");
}

}  // namespace
}  // namespace corvane::redis
