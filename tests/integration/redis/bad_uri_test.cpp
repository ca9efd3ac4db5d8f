#include <gtest/gtest.h>

#include "harness.hpp"
#include "redis/commands.hpp"
#include "test_servers.hpp"

namespace corvane::redis {
namespace {

using namespace testing;

// A trailing comma makes a cluster list with an empty piece: no connection can be opened, and
// every keyed function fails with the pool's text without sending anything.
TEST(KeyedFunctions, FailWithThePoolsTextWhenNoConnectionCanBeOpened) {
  corvane::testing::load_env({{"CVN_REDIS_URI", "redis://127.0.0.1:6379,"}, {"CVN_REDIS_DB", "corvane"}});
  run(init());
  run([]() -> Task<void> {
    const std::string expected =
        "Error occurred while creating a new object: Redis URI did not parse: empty text";
    std::vector<std::uint64_t> macs = {1};
    std::vector<std::string> messages;
    messages.push_back((co_await set(names::groups, "[]")).error().message());
    messages.push_back((co_await get(names::groups)).error().message());
    messages.push_back((co_await hset(names::user, "u", "{}")).error().message());
    messages.push_back((co_await hget(names::user, "u")).error().message());
    messages.push_back((co_await hgetall(names::user)).error().message());
    messages.push_back((co_await hdel(names::user, "u")).error().message());
    messages.push_back((co_await hdel_many(names::card, macs)).error().message());
    for (const auto& message : messages) EXPECT_EQ(message, expected);
    EXPECT_EQ(REDIS_POOL->size(), 0u);
  }());
}

}  // namespace
}  // namespace corvane::redis
