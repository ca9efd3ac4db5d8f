#include "runtime/keyed_mutex.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <string>
#include <vector>

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;

// Holds `key` across a timer wait and notes when it entered and left.
Task<void> hold(KeyedMutex<>& locks, std::string key, std::string name, std::vector<std::string>& trace) {
  auto guard = co_await locks.lock(std::move(key));
  trace.push_back(name + " in");
  asio::steady_timer wait(co_await asio::this_coro::executor, 20ms);
  co_await wait.async_wait(asio::use_awaitable);
  trace.push_back(name + " out");
}

TEST(KeyedMutex, OneKeyIsHeldByOneTaskAtATimeInArrivalOrder) {
  asio::io_context loop;
  KeyedMutex<> locks;
  std::vector<std::string> trace;
  for (const char* name : {"a", "b", "c"})
    asio::co_spawn(loop, hold(locks, "user", name, trace), asio::detached);
  loop.run_for(5s);
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "a out", "b in", "b out", "c in", "c out"}));
  EXPECT_EQ(locks.size(), 0U);
}

TEST(KeyedMutex, OtherKeysDoNotWait) {
  asio::io_context loop;
  KeyedMutex<> locks;
  std::vector<std::string> trace;
  asio::co_spawn(loop, hold(locks, "one", "a", trace), asio::detached);
  asio::co_spawn(loop, hold(locks, "two", "b", trace), asio::detached);
  loop.run_for(5s);
  EXPECT_EQ(trace, (std::vector<std::string>{"a in", "b in", "a out", "b out"}));
  EXPECT_EQ(locks.size(), 0U);
}

TEST(KeyedMutex, WaitersOnOtherThreadsResumeOnTheirOwnLoop) {
  KeyedMutex<> locks;
  asio::io_context first;
  asio::io_context second;
  int inside = 0;
  int most = 0;
  auto count = [&](asio::io_context& loop) -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto guard = co_await locks.lock("shared");
      EXPECT_TRUE(loop.get_executor().running_in_this_thread());
      most = std::max(most, ++inside);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      --inside;
    }
  };
  asio::co_spawn(first, count(first), asio::detached);
  asio::co_spawn(second, count(second), asio::detached);
  std::thread other([&] { second.run_for(10s); });
  first.run_for(10s);
  other.join();
  EXPECT_EQ(most, 1);
  EXPECT_EQ(locks.size(), 0U);
}

}  // namespace
}  // namespace corvane::runtime
