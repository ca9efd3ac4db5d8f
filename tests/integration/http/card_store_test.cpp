/*
 * Checks the exact JSON text that the card writers leave in Redis, and which slot serials lead to
 * a stored card. Tests plant a starting text with a raw hash write, run one of the card
 * operations, then read the raw text back. They share one hash, and the teardown empties it of the
 * cards they use.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>

#include "http/card.hpp"
#include "http/structs_save_card.hpp"
#include "json/json.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "run_task.hpp"
#include "runtime/workers.hpp"
#include "test_servers.hpp"

// The card operations against the test Redis, in this process, under a prefix of its own.
namespace corvane::http::card {
namespace {

// Runs `task` on a worker of the runtime, where the pool's connections live, and waits for it.
template <typename T>
T wait(Task<T> task) {
  return testing::run_on(runtime::worker_executor(), std::move(task));
}

class CardStore : public ::testing::Test {
 protected:
  // The random suffix keeps runs that share a Redis server from seeing each other's cards.
  static void SetUpTestSuite() {
    std::mt19937_64 random{std::random_device{}()};
    testing::load_env({{"CVN_REDIS_DB", fmt::format("card-store-{:016x}", random())}});
    redis::REDIS_POOL.emplace(redis::RedisManager(testing::server_setting("CORVANE_TEST_REDIS_URI")), 4);
  }
  // A test that stores a card under another mac must add it here, as a leftover would upset the
  // count of the whole hash in the slot test.
  void TearDown() override { (void)wait(redis::hdel_many(redis::names::card, {1, 2, 42, 43, 44})); }

  std::optional<std::string> text(std::uint64_t mac) {
    auto stored = wait(redis::hget(redis::names::card, mac));
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }
  // Bypasses the card writers, so a test can plant text that they would never write. A failed
  // ASSERT_TRUE here leaves only this helper, not the calling test.
  void store(std::uint64_t mac, std::string value) {
    ASSERT_TRUE(wait(redis::hset(redis::names::card, mac, value)));
  }
};

std::int64_t now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

TEST_F(CardStore, SetCardWritesTheRecordUnderItsOwnMac) {
  // An absent battery is written as null, a negative timestamp is kept, and the keys of extra come
  // out sorted although b was given first.
  ASSERT_TRUE(wait(set_card(Card{.group = "g",
                                 .mac = 42,
                                 .battery = std::nullopt,
                                 .timestamp = -3,
                                 .extra = json::Value(json::Object{{"b", 1}, {"a", 2}})})));
  EXPECT_EQ(text(42), R"({"group":"g","mac":42,"battery":null,"timestamp":-3,"extra":{"a":2,"b":1}})");
}

TEST_F(CardStore, UpsertCreatesAnUnknownCard) {
  // With no report time the card gets the current one, so it must lie between a clock reading
  // taken before the call and one taken after.
  const auto before = now();
  ASSERT_TRUE(wait(upsert_card(42, 7, std::nullopt)));
  auto card = json::read<Card>(text(42).value_or(""));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->group, "");
  EXPECT_EQ(card->battery, 7);
  EXPECT_EQ(card->extra, json::Value::object());
  EXPECT_GE(card->timestamp, before);
  EXPECT_LE(card->timestamp, now());

  ASSERT_TRUE(wait(upsert_card(43, 8, 123)));
  EXPECT_EQ(text(43), R"({"group":"","mac":43,"battery":8,"timestamp":123,"extra":{}})");
}

TEST_F(CardStore, UpsertUpdatesAStoredCardByTheReportTimeRule) {
  // The planted text has no extra, and the rewritten one gains an empty object. The battery
  // follows each report, but the timestamp only moves forward: a report at 400 leaves 500, one at
  // 600 replaces it.
  store(42, R"({"group":"g","mac":42,"battery":90,"timestamp":500})");
  ASSERT_TRUE(wait(upsert_card(42, 30, 400)));
  EXPECT_EQ(text(42), R"({"group":"g","mac":42,"battery":30,"timestamp":500,"extra":{}})");
  ASSERT_TRUE(wait(upsert_card(42, 31, 600)));
  EXPECT_EQ(text(42), R"({"group":"g","mac":42,"battery":31,"timestamp":600,"extra":{}})");
}

TEST_F(CardStore, UpsertOverAnUnreadableTextFailsAndLeavesIt) {
  // Broken JSON, a battery out of range and a mac given as a string all count as unreadable. The
  // upsert must not replace them with a new card, which would lose what was stored.
  for (const char* stored : {"{broken", R"({"group":"g","mac":42,"battery":256,"timestamp":1})",
                             R"({"group":"g","mac":"42","battery":1,"timestamp":1})"}) {
    store(42, stored);
    EXPECT_FALSE(wait(upsert_card(42, 1, std::nullopt))) << stored;
    EXPECT_EQ(text(42), stored);
  }
}

TEST_F(CardStore, SlotSavesTheCardOfADecimalSerialOnly) {
  // A leading plus and leading zeros are accepted, so "+00042" is card 42.
  wait(structs::save_card(structs::SlotStatus(structs::CardInfo{.serial = "+00042", .battery = 12})));
  auto card = json::read<Card>(text(42).value_or(""));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->battery, 12);

  wait(structs::save_card(structs::SlotInfo{.index = 3, .serial = "0043", .battery = 13}));
  EXPECT_TRUE(text(43));

  // Refused are a minus, a sign without digits, an empty serial, a space inside or at the end, and
  // 18446744073709551616, which is 2^64 and so one more than a 64-bit mac can hold.
  for (const char* serial : {"-44", "+", "", "4 4", "18446744073709551616", "44 "}) {
    wait(structs::save_card(structs::SlotStatus(structs::CardInfo{.serial = serial, .battery = 1})));
    wait(structs::save_card(structs::SlotInfo{.index = 0, .serial = serial, .battery = 1}));
  }
  wait(structs::save_card(structs::SlotStatus(structs::SlotState::Idle)));
  // Counting the whole hash also catches a card stored under an unexpected mac; only 42 and 43 may
  // be there.
  auto all = wait(redis::hgetall(redis::names::card));
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u);
}

TEST_F(CardStore, SlotSaveStaysSilentWhenTheStoreFails) {
  store(44, "{broken");
  // The upsert underneath fails on the unreadable text, but the caller gets no error, and the text
  // stays as it was.
  wait(structs::save_card(structs::SlotInfo{.index = 0, .serial = "44", .battery = 1}));
  EXPECT_EQ(text(44), "{broken");
}

}  // namespace
}  // namespace corvane::http::card
