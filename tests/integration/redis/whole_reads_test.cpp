#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <string>
#include <vector>

#include "harness.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "runtime/long_work.hpp"
#include "test_servers.hpp"

// The places of the lists' whole-hash reads, against a Redis of the test's own, which a test
// may freeze.
namespace corvane::redis {
namespace {

using namespace testing;

class WholeReads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisProcess();
    server_->start();
    corvane::testing::load_env({{"CVN_REDIS_URI", server_->uri()}, {"CVN_REDIS_DB", "whole-reads"}});
    run(init());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  static Pool& pool() { return *REDIS_POOL.find(); }
  static pid_t server_pid() { return server_->pid(); }

  static inline RedisProcess* server_ = nullptr;
};

// A list's read of the cards, as the list does it.
Task<Result<Pairs>> read_cards() {
  runtime::LongWork work;
  auto pairs = co_await hgetall(names::card, work);
  work.end();
  co_return pairs;
}

Task<Status> drop_cards() {
  auto conn = co_await get_conn();
  if (!conn) co_return std::move(conn).failure();
  co_return co_await exec(**conn, std::move(Command("DEL").arg(key(own_prefix(), names::card))));
}

// Stores just `count` cards of 1 kB text each; the pairs a read gives back.
Pairs store_cards(int count) {
  EXPECT_TRUE(run(drop_cards()));
  Pairs stored;
  for (int i = 0; i < count; ++i) {
    std::string id = "card-" + std::to_string(i);
    std::string text(1024, 'c');
    EXPECT_TRUE(run(hset(names::card, id, text)));
    stored.emplace_back(std::move(id), std::move(text));
  }
  return stored;
}

bool same_pairs(Pairs a, Pairs b) {
  std::ranges::sort(a);
  std::ranges::sort(b);
  return a == b;
}

// While the server answers nothing, two lists hold both places and a third waits for one, so
// it is not sent; once the server answers, all three get the whole hash and the places come
// back.
TEST_F(WholeReads, AListWaitsForAPlaceWhileTwoRepliesAreOwed) {
  const Pairs stored = store_cards(4);
  // Connections opened beforehand, so that none is opened to the frozen server.
  std::vector<std::future<Result<Pairs>>> warm;
  for (int i = 0; i < 4; ++i) warm.push_back(start(hgetall(names::card)));
  for (auto& read : warm) ASSERT_TRUE(read.get());
  auto& places = pool().whole_reads();
  ASSERT_EQ(places.available(), Pool::whole_reads_at_once);

  Frozen frozen(server_pid());
  ASSERT_TRUE(frozen.stopped());
  std::vector<std::future<Result<Pairs>>> reads;
  for (int i = 0; i < 3; ++i) reads.push_back(start(read_cards()));
  for (int i = 0; i < 500 && places.waiting() < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(places.available(), 0u);
  EXPECT_EQ(places.waiting(), 1u);

  frozen.thaw();
  for (auto& read : reads) {
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << "a list's read still waits";
    auto pairs = read.get();
    ASSERT_TRUE(pairs) << pairs.error().message();
    EXPECT_TRUE(same_pairs(*pairs, stored));
  }
  EXPECT_EQ(places.available(), Pool::whole_reads_at_once);
}

// Many lists at once, round after round: every read ends with the whole hash, and every
// place comes back.
TEST_F(WholeReads, ManyListsAtOnceAllEndAndGiveTheirPlacesBack) {
  const Pairs stored = store_cards(40);
  for (int round = 0; round < 5; ++round) {
    std::vector<std::future<Result<Pairs>>> reads;
    for (int i = 0; i < 64; ++i) reads.push_back(start(read_cards()));
    for (auto& read : reads) {
      ASSERT_EQ(read.wait_for(30s), std::future_status::ready) << "a list's read hangs";
      auto pairs = read.get();
      ASSERT_TRUE(pairs) << pairs.error().message();
      EXPECT_TRUE(same_pairs(*pairs, stored));
    }
    EXPECT_EQ(pool().whole_reads().available(), Pool::whole_reads_at_once);
  }
}

}  // namespace
}  // namespace corvane::redis
