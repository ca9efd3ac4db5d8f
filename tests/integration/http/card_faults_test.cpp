/*
 * Drives the card writers while single HSET commands are made to fail or stall, and checks what
 * ends up stored or returned. The suite setup points the shared pool at the proxy, so the writers'
 * commands and the tests' own reads and deletes all take the same path. A test arms its fault just
 * before the write it is meant for.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fault_proxy.hpp"
#include "http/card.hpp"
#include "json/json.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "run_task.hpp"
#include "runtime/workers.hpp"
#include "test_servers.hpp"

// The card writers in this process, their Redis reached through a proxy that injects faults.
namespace corvane::http::card {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FaultProxy;

template <typename T>
T wait(Task<T> task) {
  return testing::run_on(runtime::worker_executor(), std::move(task));
}

FaultProxy& proxy() {
  // Never deleted, so the proxy stays alive whatever order the static objects are destroyed in at
  // exit.
  static auto* shared = new FaultProxy(
      "127.0.0.1", static_cast<std::uint16_t>(std::stoi(testing::server_setting("CORVANE_TEST_REDIS_PORT"))));
  return *shared;
}

class CardFaults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::load_env({{"CVN_REDIS_DB", testing::unique_name("card-faults")}});
    redis::REDIS_POOL.emplace(redis::RedisManager(proxy().uri()), 4);
  }
  void TearDown() override {
    // The release comes first because the delete goes through the same proxy, and a test that
    // ended early may have left a command stalled.
    proxy().release();
    (void)wait(redis::hdel_many(redis::names::card, {1, 2, 3, 42}));
  }

  // A failed read is recorded as a test failure; a card that isn't stored is a plain nullopt.
  static std::optional<std::string> text(std::uint64_t mac) {
    auto stored = wait(redis::hget(redis::names::card, mac));
    EXPECT_TRUE(stored);
    return stored ? *stored : std::nullopt;
  }

  // Calls the handler directly, without a router. The request lives in this coroutine's frame, so
  // the reference given to upsert_cards stays valid until it finishes.
  static Task<Response> put_cards(std::string body) {
    Request request;
    request.method = "PUT";
    request.target = "/cards";
    request.headers.add("Content-Type", "application/json");
    request.body = std::move(body);
    co_return co_await upsert_cards(request);
  }
};

TEST_F(CardFaults, PutCardsStopsAtAFailedWriteAndLeavesTheRestUntouched) {
  // The second HSET fails: card 1 is already written, card 2 is lost and card 3 must not be tried.
  proxy().inject(FaultProxy::Fault::Fail, "HSET", 2);
  auto response = wait(put_cards(R"([{"group":"a","mac":1},{"group":"b","mac":2},{"group":"c","mac":3}])"));
  EXPECT_EQ(response.status, 400u);
  EXPECT_EQ(response.body, "");
  auto first = json::read<Card>(text(1).value_or(""));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->group, "a");
  EXPECT_EQ(text(2), std::nullopt);
  EXPECT_EQ(text(3), std::nullopt);
}

// Without one lock per card the operator's item would read the card before the report's
// write lands and be undone by it, or put back the older battery level.
TEST_F(CardFaults, AnOperatorsChangeWaitsForAReportOnTheSameCardAndKeepsIt) {
  proxy().inject(FaultProxy::Fault::Stall, "HSET");
  auto report = std::async(std::launch::async, [] { return wait(upsert_card(42, 30, 1000)); });
  // The change may start only once the report is held at its HSET, past its own read; otherwise
  // the change could run first and the test would prove nothing.
  ASSERT_TRUE(proxy().wait_stalled(5s));
  auto change =
      std::async(std::launch::async, [] { return wait(put_cards(R"([{"group":"ops","mac":42}])")); });
  EXPECT_EQ(change.wait_for(300ms), std::future_status::timeout) << "the change did not wait for the report";
  proxy().release();
  ASSERT_TRUE(report.get());
  EXPECT_EQ(change.get().status, 200u);

  auto card = json::read<Card>(text(42).value_or(""));
  ASSERT_TRUE(card);
  EXPECT_EQ(card->group, "ops");
  // The change names no battery, so 30 can only come from a read made after the report's write.
  EXPECT_EQ(card->battery, 30);
}

TEST_F(CardFaults, AReportThatChangesNothingIsNotWrittenAgain) {
  ASSERT_TRUE(wait(upsert_card(42, 30, 1000)));
  // With the fault armed, success means no HSET was sent: battery 30 is unchanged, and time 900
  // doesn't move the stored 1000. Battery 31 then forces a write, whose failure proves the fault
  // was still waiting.
  proxy().inject(FaultProxy::Fault::Fail, "HSET");
  EXPECT_TRUE(wait(upsert_card(42, 30, 900))) << "the record was written again";
  EXPECT_FALSE(wait(upsert_card(42, 31, 900))) << "the injected failure was not reached";
}

}  // namespace
}  // namespace corvane::http::card
