/*
 * Checks the keyed functions, the decoding of replies and the connection pool against a single
 * Redis server. The suite set-up loads the URI and a unique prefix and initialises the shared
 * pool, which the keyed functions and the raw helpers borrow from. Tests of connection set-up and
 * of pool order build small pools or connections of their own, so that their counts start from
 * zero. The hashes under the prefix outlive each test, so a test that needs a key empty or of a
 * certain type deletes it first.
 */
#include "redis/commands.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "harness.hpp"
#include "runtime/workers.hpp"
#include "test_servers.hpp"

namespace corvane::redis {
namespace {

using namespace testing;
using corvane::testing::server_setting;

class RedisCommands : public ::testing::Test {
 protected:
  // Runs once for the suite. init() comes after load_env because it takes the URI and the prefix
  // from the environment.
  static void SetUpTestSuite() {
    uri_ = new std::string(server_setting("CORVANE_TEST_REDIS_URI"));
    prefix_ = new std::string(corvane::testing::unique_name("corvane-test"));
    corvane::testing::load_env({{"CVN_REDIS_URI", *uri_}, {"CVN_REDIS_DB", *prefix_}});
    run(init());
  }

  static const std::string& uri() { return *uri_; }
  static const std::string& prefix() { return *prefix_; }

  // A raw command on a connection of the pool, as the readers of the second prefix send them.
  template <typename T>
  static Task<Result<T>> raw(Command command) {
    // The borrowed connection lives in this coroutine until the reply has been decoded, then goes
    // back to the pool. A failed borrow is passed on as the result's own failure.
    auto conn = co_await get_conn();
    if (!conn) co_return std::move(conn).failure();
    co_return co_await query<T>(**conn, std::move(command));
  }

  // For set-up commands whose reply does not matter, only whether they succeeded.
  static Task<Status> exec_on_pool(Command command) {
    auto conn = co_await get_conn();
    if (!conn) co_return std::move(conn).failure();
    co_return co_await exec(**conn, std::move(command));
  }

  // Null until the suite set-up has run; uri() and prefix() dereference them without a check.
  static inline std::string* uri_ = nullptr;
  static inline std::string* prefix_ = nullptr;
};

TEST_F(RedisCommands, ReadWhatWasWrittenAndAbsentForWhatIsMissing) {
  run([]() -> Task<void> {
    // These reads come before any write under the fresh prefix, so they show what absence looks
    // like: an empty optional for a key or field, an empty list for a whole hash, and success when
    // a missing field is deleted.
    EXPECT_EQ(*co_await get(names::groups), std::nullopt);
    EXPECT_EQ(*co_await hget(names::user, "nobody"), std::nullopt);
    EXPECT_TRUE((*co_await hgetall(names::machine)).empty());
    EXPECT_TRUE(co_await hdel(names::machine, "nothing"));

    EXPECT_TRUE(co_await set(names::groups, R"([{"name":"a"}])"));
    EXPECT_EQ(*co_await get(names::groups), R"([{"name":"a"}])");
    EXPECT_TRUE(co_await set(names::groups, "[]"));
    EXPECT_EQ(*co_await get(names::groups), "[]");

    EXPECT_TRUE(co_await hset(names::user, "u1", R"({"name":"用户"})"));
    // An empty value is not an absent one: u2 reads back as "" while u3, never written, gives an
    // empty optional.
    EXPECT_TRUE(co_await hset(names::user, "u2", ""));
    EXPECT_EQ(*co_await hget(names::user, "u1"), R"({"name":"用户"})");
    EXPECT_EQ(*co_await hget(names::user, "u2"), "");
    EXPECT_EQ(*co_await hget(names::user, "u3"), std::nullopt);
    // Expected values live in variables: g++ 12 cannot keep string literals of a braced list
    // across a co_await in one expression.
    const Pairs both = {{"u1", R"({"name":"用户"})"}, {"u2", ""}};
    const Pairs second = {{"u2", ""}};
    EXPECT_EQ(*co_await hgetall(names::user), both);
    EXPECT_TRUE(co_await hdel(names::user, "u1"));
    EXPECT_EQ(*co_await hgetall(names::user), second);

    // Keys are the own prefix, a colon and the name.
    EXPECT_EQ(*co_await raw<std::optional<std::string>>(Command("GET").arg(prefix() + ":groups")), "[]");
  }());
}

TEST_F(RedisCommands, SendMacsInDecimal) {
  run([]() -> Task<void> {
    // The largest 64-bit value shows that numbers are sent unsigned: it must appear as
    // 18446744073709551615, where a signed conversion would give -1.
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(co_await hset(names::card, std::uint64_t{0}, "zero"));
    EXPECT_TRUE(co_await hset(names::card, max, "max"));
    EXPECT_TRUE(co_await hset(names::card, std::uint64_t{42}, "forty-two"));
    // Here the number is the value and not the field; it is written in decimal all the same.
    EXPECT_TRUE(co_await hset(names::binding, "user-7", std::uint64_t{42}));
    EXPECT_EQ(*co_await hget(names::card, "18446744073709551615"), "max");
    EXPECT_EQ(*co_await hget(names::card, std::uint64_t{0}), "zero");
    EXPECT_EQ(*co_await hget(names::binding, "user-7"), "42");

    // No card 7 was stored. A missing field among the listed ones does not fail the call, and the
    // others are still deleted, which leaves only 42.
    std::vector<std::uint64_t> macs = {max, 0, 7};
    EXPECT_TRUE(co_await hdel_many(names::card, macs));
    const Pairs left = {{"42", "forty-two"}};
    EXPECT_EQ(*co_await hgetall(names::card), left);
  }());
}

// An empty list is not treated as a success without work: HDEL goes out with a key and no fields,
// and the server's complaint comes back as the error.
TEST_F(RedisCommands, HdelManyWithAnEmptyListIsRefusedByTheServer) {
  run([]() -> Task<void> {
    EXPECT_TRUE(co_await hset(names::binding_reverse, "1", "u"));
    auto deleted = co_await hdel_many(names::binding_reverse, {});
    CO_ASSERT(!deleted);
    EXPECT_NE(deleted.error().message().find("wrong number of arguments"), std::string::npos)
        << deleted.error().message();
    // An error reply leaves the connection in step, so the next command gets its own answer. The
    // field is still there because nothing was deleted.
    EXPECT_EQ(*co_await hget(names::binding_reverse, "1"), "u") << "the connection is usable again";
  }());
}

TEST_F(RedisCommands, FailWithTheServersTextOnAKeyOfAnotherType) {
  run([]() -> Task<void> {
    // The groups key holding a hash, the binding hash holding a string.
    EXPECT_TRUE(co_await exec_on_pool(Command("DEL").arg(prefix() + ":groups").arg(prefix() + ":binding")));
    // The delete above is needed because an earlier test leaves this key as a string, on which
    // HSET itself would be refused. SET in the next step replaces a value of any type.
    EXPECT_TRUE(co_await exec_on_pool(Command("HSET").arg(prefix() + ":groups").arg("f").arg("v")));
    EXPECT_TRUE(co_await exec_on_pool(Command("SET").arg(prefix() + ":binding").arg("text")));

    auto groups = co_await get(names::groups);
    CO_ASSERT(!groups);
    EXPECT_TRUE(groups.error().message().starts_with("WRONGTYPE")) << groups.error().message();
    auto field = co_await hget(names::binding, "u");
    CO_ASSERT(!field);
    EXPECT_TRUE(field.error().message().starts_with("WRONGTYPE"));
    EXPECT_FALSE(co_await hgetall(names::binding));
    EXPECT_FALSE(co_await hset(names::binding, "u", "1"));

    // The wrong types are removed again, as later tests share the prefix; the write that follows
    // shows that the name works once more.
    EXPECT_TRUE(co_await exec_on_pool(Command("DEL").arg(prefix() + ":groups").arg(prefix() + ":binding")));
    EXPECT_TRUE(co_await hset(names::binding, "u", "1"));
  }());
}

TEST_F(RedisCommands, FailOnValuesThatAreNotUtf8) {
  run([]() -> Task<void> {
    EXPECT_TRUE(co_await hset(names::machine, "good", "{}"));
    // The byte 0xff occurs nowhere in valid UTF-8. Writing it succeeds, since the check is made
    // when a value is read as text.
    EXPECT_TRUE(co_await hset(names::machine, "bad", "\xff\xfe{}"));
    EXPECT_FALSE(co_await hget(names::machine, "bad"));
    // One bad value fails the read of the whole hash; the good pair is not returned alone.
    EXPECT_FALSE(co_await hgetall(names::machine));
    EXPECT_EQ(*co_await hget(names::machine, "good"), "{}") << "the failed call gave its connection back";
    // A bare Reply is not checked for UTF-8, so it can show the stored bytes.
    auto raw_reply = co_await raw<Reply>(Command("HGET").arg(prefix() + ":machine").arg("bad"));
    EXPECT_EQ(raw_reply->text, "\xff\xfe{}") << "the bytes were stored as sent";
  }());
}

// Read as long work, a hash of more text than short work holds comes with a turn, and a small
// one without; the pairs and the failures are those of the plain read.
TEST_F(RedisCommands, HgetallAsLongWorkTakesATurnOnlyForMuchText) {
  run([]() -> Task<void> {
    const auto& turns = runtime::workers().turns();
    // Cards left by other tests would add to the text of the hash and blur which side of the limit
    // it is on.
    EXPECT_TRUE(co_await exec_on_pool(Command("DEL").arg(prefix() + ":card")));
    EXPECT_TRUE(co_await hset(names::card, "small", "{}"));
    runtime::LongWork small;
    const Pairs one = {{"small", "{}"}};
    EXPECT_EQ(*co_await hgetall(names::card, small), one);
    EXPECT_FALSE(small.holds_turn());

    // This value alone is as long as the limit, so together with the field names and the small
    // card the hash is past it.
    const std::string large(runtime::LongWork::long_text, 'x');
    EXPECT_TRUE(co_await hset(names::card, "large", large));
    runtime::LongWork work;
    auto pairs = co_await hgetall(names::card, work);
    CO_ASSERT(pairs);
    EXPECT_EQ(*pairs, *co_await hgetall(names::card));
    EXPECT_TRUE(work.holds_turn());
    // Exactly one turn is out while the work is held, and end() gives it back. The counts are
    // those of the whole process, so nothing else may hold a turn at this point.
    EXPECT_EQ(turns.available(), turns.capacity() - 1);
    work.end();
    EXPECT_EQ(turns.available(), turns.capacity());

    // A bad byte in a hash of this size shows that the long path refuses invalid text just as the
    // plain read does.
    EXPECT_TRUE(co_await hset(names::card, "bad", "\xff" + large));
    runtime::LongWork refused;
    EXPECT_FALSE(co_await hgetall(names::card, refused));
  }());
}

// Both protocols against the same server: the reply forms differ, the decoded pairs do not.
TEST_F(RedisCommands, Resp2AndResp3GiveTheSamePairs) {
  run([]() -> Task<void> {
    auto hash = prefix() + ":both-protocols";
    for (int i = 0; i < 20; ++i) {
      EXPECT_TRUE(co_await exec_on_pool(Command("HSET").arg(hash).arg(fmt::format("f{}", i)).arg("v")));
    }
    std::vector<Pairs> results;
    // The number and the "resp" spelling mean the same. The last entry asks for nothing and must
    // behave like RESP2, since the check below expects a map only when the text ends in 3.
    const std::vector<std::string> protocols = {"?protocol=resp2", "?protocol=resp3", "?protocol=2",
                                                "?protocol=3", ""};
    for (const auto& protocol : protocols) {
      std::string address = uri();
      address.append(protocol);
      // Each case opens a connection of its own, because the protocol is settled at set-up and the
      // pool's connections all use one URI.
      auto conn = co_await connect(address);
      EXPECT_TRUE(conn) << protocol;
      if (!conn) co_return;
      auto reply = co_await query<Reply>(*conn, Command("HGETALL").arg(hash));
      bool resp3 = protocol.ends_with('3');
      EXPECT_EQ(reply->type, resp3 ? ReplyType::Map : ReplyType::Array) << protocol;
      auto missing = co_await query<Pairs>(*conn, Command("HGETALL").arg(key(hash, "missing")));
      EXPECT_TRUE(missing->empty());
      results.push_back(*co_await query<Pairs>(*conn, Command("HGETALL").arg(hash)));
    }
    EXPECT_EQ(results[0].size(), 20u);
    // The hash does not change between the reads, so every protocol must give the same 20 pairs as
    // the first.
    for (const auto& pairs : results) EXPECT_EQ(pairs, results[0]);
  }());
}

TEST_F(RedisCommands, ARejectedSetUpFailsTheBorrowWithTheServersText) {
  run([]() -> Task<void> {
    struct Case {
      std::string uri;
      std::string expected_start;
    };
    auto base = uri();
    auto host = base.substr(std::string_view("redis://").size());
    // Three refusals at different steps: a password alone where the default user has none, a bad
    // user and password with RESP3, and a database number beyond the server's range.
    for (const auto& c : std::vector<Case>{{"redis://:wrong@" + host, "ERR AUTH"},
                                           {"redis://user:wrong@" + host + "?protocol=resp3", "WRONGPASS"},
                                           {base + "/999", "ERR DB index is out of range"}}) {
      Pool pool(RedisManager(c.uri), 4);
      auto conn = co_await pool.get();
      EXPECT_FALSE(conn) << c.uri;
      if (conn) continue;
      // rfind with position 0 can match only at the start, so this checks a prefix; the rest of
      // the server's text may vary.
      EXPECT_EQ(
          conn.error().message().rfind("Error occurred while creating a new object: " + c.expected_start, 0),
          0u)
          << conn.error().message();
      // A connection that failed its set-up must not take up one of the pool's places.
      EXPECT_EQ(pool.size(), 0u);
    }
    Pool selected(RedisManager(base + "/3"), 4);
    auto conn = co_await selected.get();
    auto info = co_await query<std::string>(**conn, Command("CLIENT").arg("INFO"));
    // The counterpart that succeeds. The spaces around the text keep db=3 from matching db=30.
    EXPECT_NE(info->find(" db=3 "), std::string::npos) << *info;
  }());
}

TEST_F(RedisCommands, PoolFailsAtOnceOnTextsThatAreNotRedisUris) {
  run([]() -> Task<void> {
    // In turn: no text, a list with an empty last piece, another scheme, and an unknown protocol.
    for (const auto& text :
         {std::string(), uri() + ",", std::string("http://127.0.0.1"), uri() + "?protocol=4"}) {
      Pool pool(RedisManager(text), 4);
      auto conn = co_await pool.get();
      EXPECT_FALSE(conn) << text;
      if (!conn) {
        EXPECT_EQ(conn.error().message().rfind(
                      "Error occurred while creating a new object: Redis URI did not parse", 0),
                  0u)
            << conn.error().message();
      }
    }
  }());
}

TEST_F(RedisCommands, PoolHandsOutTheLongestIdleConnectionFirst) {
  run([]() -> Task<void> {
    Pool pool(RedisManager(uri()), 4);
    // Connections are told apart by address; the pool keeps them alive while idle, so the same
    // address later means the same connection.
    const RedisConn* a = nullptr;
    const RedisConn* b = nullptr;
    {
      auto first = co_await pool.get();
      auto second = co_await pool.get();
      a = first->get();
      b = second->get();
      EXPECT_NE(a, b);
      // Given back A, then B.
      { auto drop = std::move(*first); }
      { auto drop = std::move(*second); }
    }
    // Each borrow was moved out and ended in its own block, which fixes the order as A, B; at the
    // end of a shared scope B would be destroyed first. The moved-from handles give nothing back a
    // second time, hence two.
    EXPECT_EQ(pool.idle(), 2u);
    {
      auto next = co_await pool.get();
      EXPECT_EQ(next->get(), a);
    }
    // A went to the back of the idle list, so B is next.
    auto again = co_await pool.get();
    EXPECT_EQ(again->get(), b);
    // All borrows were served from the two idle connections; none opened a third.
    EXPECT_EQ(pool.size(), 2u);
  }());
}

TEST_F(RedisCommands, PoolMakesBorrowersWaitAtTheMaximumAndServesThemInOrder) {
  run([]() -> Task<void> {
    Pool pool(RedisManager(uri()), 2);
    auto first = co_await pool.get();
    auto second = co_await pool.get();
    // Noted before the handle is moved away, to recognise the connection when the waiters receive
    // it.
    const RedisConn* given_back = second->get();

    std::vector<int> order;
    std::vector<const RedisConn*> received;
    auto executor = co_await asio::this_coro::executor;
    // The coroutine uses these locals by reference, so the test must not return before both
    // waiters are done; the loop on `finished` sees to that.
    auto waiter = [&](int id) -> Task<void> {
      auto conn = co_await pool.get();
      order.push_back(id);
      received.push_back(conn->get());
      // Holds the connection for a while, so that the second waiter has to be served by its
      // return.
      co_await sleep_for(20ms);
    };
    std::atomic<int> finished = 0;
    for (int id : {1, 2}) {
      // The handler counts a waiter that ended by an exception too, so the loop below cannot hang
      // on it.
      asio::co_spawn(executor, waiter(id), [&](std::exception_ptr) { ++finished; });
      // The pause lets waiter 1 join the queue before waiter 2 starts, which is what makes the
      // expected order certain.
      co_await sleep_for(50ms);
    }
    EXPECT_TRUE(order.empty()) << "no third connection is opened";

    { auto drop = std::move(*second); }
    while (finished < 2) co_await sleep_for(10ms);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // `first` stays borrowed throughout, so both waiters must get the one connection that was
    // given back, one after the other.
    EXPECT_EQ(received[0], given_back);
    EXPECT_EQ(received[1], given_back);
    EXPECT_EQ(pool.size(), 2u);
  }());
}

}  // namespace
}  // namespace corvane::redis
