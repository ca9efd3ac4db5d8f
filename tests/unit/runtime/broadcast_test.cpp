#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "async_testing.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using Channel = Broadcast<std::string>;

std::string text_of(const Channel::Received& r) {
  if (auto* m = std::get_if<Channel::Message>(&r)) return **m;
  if (auto* l = std::get_if<Channel::Lagged>(&r)) return "lagged " + std::to_string(l->skipped);
  return "timeout";
}

TEST(Broadcast, RoundsCapacityUpToAPowerOfTwo) {
  EXPECT_EQ(Channel(100).capacity(), 128u);
  EXPECT_EQ(Channel(128).capacity(), 128u);
}

TEST(Broadcast, EverySubscriberSeesWhatWasSentAfterItSubscribed) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    Channel channel(4);
    channel.send("before");
    auto a = channel.subscribe(io.get_executor());
    auto b = channel.subscribe(io.get_executor());
    channel.send("one");
    channel.send("two");
    for (auto* s : {&a, &b}) {
      EXPECT_EQ(text_of(co_await s->receive(1s)), "one");
      EXPECT_EQ(text_of(co_await s->receive(1s)), "two");
    }
  });
}

TEST(Broadcast, LaggingSubscriberSkipsToTheOldestHeldMessage) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    Channel channel(2);
    auto s = channel.subscribe(io.get_executor());
    for (int i = 0; i < 5; ++i) channel.send(std::to_string(i));
    EXPECT_EQ(text_of(co_await s.receive(1s)), "lagged 3");
    EXPECT_EQ(text_of(co_await s.receive(1s)), "3");
    EXPECT_EQ(text_of(co_await s.receive(1s)), "4");
  });
}

TEST(Broadcast, IdleSubscriberTimesOut) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    Channel channel(2);
    auto s = channel.subscribe(io.get_executor());
    EXPECT_EQ(text_of(co_await s.receive(20ms)), "timeout");
  });
}

TEST(Broadcast, WaitingSubscriberWakesOnASendFromAnotherThread) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    Channel channel(8);
    auto s = channel.subscribe(io.get_executor());
    std::thread sender([&] {
      std::this_thread::sleep_for(20ms);
      channel.send("hello");
    });
    auto got = co_await s.receive(5s);
    sender.join();
    EXPECT_EQ(text_of(got), "hello");
  });
}

}  // namespace
}  // namespace corvane::runtime
