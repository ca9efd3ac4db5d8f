#include "runtime/broadcast.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <string>
#include <thread>

#include "async_testing.hpp"

namespace corvane::runtime {
namespace {

using namespace std::chrono_literals;
using Channel = Broadcast<std::string>;

// What a take gives: "lost N" first when messages were lost, then the texts.
std::string take_text(Channel::Subscription& s) {
  std::vector<Channel::Message> messages;
  const std::uint64_t lost = s.take(messages);
  std::string text = lost == 0 ? "" : "lost " + std::to_string(lost) + ";";
  for (const auto& m : messages) text += *m + ";";
  return text;
}

TEST(Broadcast, RoundsCapacityUpToAPowerOfTwo) {
  EXPECT_EQ(Channel(100).capacity(), 128u);
  EXPECT_EQ(Channel(128).capacity(), 128u);
}

TEST(Broadcast, EverySubscriberTakesWhatWasSentAfterItSubscribedInOrder) {
  asio::io_context io;
  Channel channel(4);
  channel.send("before");
  auto a = channel.subscribe(io.get_executor());
  auto b = channel.subscribe(io.get_executor());
  channel.send("one");
  channel.send("two");
  EXPECT_EQ(take_text(a), "one;two;");
  EXPECT_EQ(take_text(b), "one;two;");
  EXPECT_EQ(take_text(a), "");
  channel.send("three");
  EXPECT_EQ(take_text(a), "three;");
}

TEST(Broadcast, EveryMessageIsStoredOnceAndShared) {
  asio::io_context io;
  Channel channel(4);
  auto a = channel.subscribe(io.get_executor());
  auto b = channel.subscribe(io.get_executor());
  channel.send("one");
  std::vector<Channel::Message> from_a, from_b;
  a.take(from_a);
  b.take(from_b);
  ASSERT_EQ(from_a.size(), 1u);
  EXPECT_EQ(from_a[0].get(), from_b[0].get());
}

TEST(Broadcast, ALaggingSubscriberLosesTheOldestAndIsToldHowMany) {
  asio::io_context io;
  Channel channel(2);
  auto s = channel.subscribe(io.get_executor());
  channel.send("0");
  channel.send("1");
  EXPECT_EQ(take_text(s), "0;1;");  // as many behind as it holds: nothing lost
  for (int i = 2; i < 7; ++i) channel.send(std::to_string(i));
  EXPECT_EQ(take_text(s), "lost 3;5;6;");
}

TEST(Broadcast, AWaitEndsAtItsDeadlineOrAtOnceWithAMessageThere) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    Channel channel(2);
    auto s = channel.subscribe(io.get_executor());
    auto started = std::chrono::steady_clock::now();
    co_await s.wait_until(started + 20ms);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    channel.send("x");
    started = std::chrono::steady_clock::now();
    co_await s.wait_until(started + 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_EQ(take_text(s), "x;");
  });
}

TEST(Broadcast, AWaitingSubscriberWakesOnASendFromAnotherThread) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    Channel channel(8);
    auto s = channel.subscribe(io.get_executor());
    auto other = channel.subscribe(io.get_executor());
    std::thread sender([&] {
      std::this_thread::sleep_for(20ms);
      channel.send("hello");
    });
    const auto started = std::chrono::steady_clock::now();
    co_await s.wait_until(started + 5s);
    sender.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(take_text(s), "hello;");
    EXPECT_EQ(take_text(other), "hello;");
  });
}

TEST(Broadcast, InterruptEndsAWait) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    Channel channel(2);
    auto s = channel.subscribe(io.get_executor());
    asio::steady_timer soon(io, 20ms);
    soon.async_wait([&](auto) { s.interrupt(); });
    const auto started = std::chrono::steady_clock::now();
    co_await s.wait_until(started + 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  });
}

// A loop with many subscribers while messages keep coming faster than one walk over them
// ends: every subscriber is woken once per walk, so none waits for more than about two walks'
// worth of messages, the last in the list no more than the first. Walks that overlapped woke
// the front again and again while the back waited for all of them.
TEST(Broadcast, TheLastSubscriberOfALoopWaitsNoLongerThanTheFirst) {
  asio::io_context io(1);
  Channel channel(1024);
  static constexpr int subscribers = 64, messages = 400, handlers_per_send = 8;
  std::vector<std::size_t> largest_take(subscribers, 0);
  std::vector<int> taken_count(subscribers, 0);
  for (int i = 0; i < subscribers; ++i) {
    asio::co_spawn(
        io,
        [&, i, s = channel.subscribe(io.get_executor())]() mutable -> Task<> {
          std::vector<Channel::Message> taken;
          while (taken_count[i] < messages) {
            co_await s.wait_until(std::chrono::steady_clock::now() + 10s);
            taken.clear();
            EXPECT_EQ(s.take(taken), 0u);
            largest_take[i] = std::max(largest_take[i], taken.size());
            taken_count[i] += static_cast<int>(taken.size());
          }
        },
        asio::detached);
  }
  io.poll();
  for (int m = 0; m < messages; ++m) {
    channel.send(std::to_string(m));
    for (int h = 0; h < handlers_per_send; ++h) io.poll_one();
  }
  io.run_for(10s);
  for (int i = 0; i < subscribers; ++i) EXPECT_EQ(taken_count[i], messages) << "subscriber " << i;
  const auto [least, most] = std::minmax_element(largest_take.begin(), largest_take.end());
  EXPECT_LE(*most, 2 * *least + 2);
}

// Subscribers on `loops` loops of `threads` threads each, every subscriber on a strand of its
// own, while a sender sends: each one takes every message, in order.
void expect_every_message_in_order(int loops, int threads, int per_loop) {
  Channel channel(1024);
  static constexpr int messages = 500;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (int i = 0; i < loops; ++i) contexts.push_back(std::make_unique<asio::io_context>(threads));
  std::atomic<int> complete{0};
  std::atomic<int> waiting{0};
  for (auto& io : contexts) {
    for (int i = 0; i < per_loop; ++i) {
      auto strand = asio::make_strand(*io);
      asio::co_spawn(
          strand,
          [&channel, &complete, &waiting, executor = asio::any_io_executor(strand)]() -> Task<> {
            auto s = channel.subscribe(executor);
            ++waiting;
            int expected = 0;
            std::vector<Channel::Message> taken;
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            // A wait may end with nothing to take; only the deadline ends the test.
            while (expected < messages && std::chrono::steady_clock::now() < deadline) {
              co_await s.wait_until(deadline);
              taken.clear();
              EXPECT_EQ(s.take(taken), 0u);
              for (const auto& m : taken) EXPECT_EQ(*m, std::to_string(expected++));
            }
            EXPECT_EQ(expected, messages);
            ++complete;
          },
          asio::detached);
    }
  }
  std::vector<std::thread> runners;
  for (auto& io : contexts) {
    for (int t = 0; t < threads; ++t)
      runners.emplace_back([&io = *io] { io.run_for(std::chrono::seconds(20)); });
  }
  // Every subscriber has subscribed before anything is sent.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (waiting.load() < loops * per_loop && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < messages; ++i) {
    channel.send(std::to_string(i));
    if (i % 50 == 0) std::this_thread::sleep_for(1ms);
  }
  for (auto& t : runners) t.join();
  EXPECT_EQ(complete.load(), loops * per_loop);
}

TEST(Broadcast, SubscribersOnManyLoopsTakeEveryMessageInOrder) {
  expect_every_message_in_order(4, 1, 50);
}

// A loop run by several threads walks its subscribers as one run by one does.
TEST(Broadcast, SubscribersOnOneLoopOfManyThreadsTakeEveryMessageInOrder) {
  expect_every_message_in_order(1, 4, 200);
}

}  // namespace
}  // namespace corvane::runtime
