#include "http/web_sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

namespace corvane::http::web_sse {
namespace {

using namespace std::chrono_literals;

template <typename F>
void run(F body) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        co_await body(io);
        done = true;
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run_for(10s);
  ASSERT_TRUE(done);
}

Task<std::string> next(ChunkSource& stream) {
  co_return (co_await stream()).value_or("<end>");
}

TEST(WebSseStream, SendsEachNoticeAsOneDataEvent) {
  run([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(4);
    channel.send("before");
    auto stream = event_stream(channel.subscribe(io.get_executor()), 5s);
    channel.send(R"({"data":{"u1":0},"type":"bindings_updated"})");
    channel.send("second");
    EXPECT_EQ(co_await next(stream), "data: {\"data\":{\"u1\":0},\"type\":\"bindings_updated\"}\n\n");
    EXPECT_EQ(co_await next(stream), "data: second\n\n");
  });
}

TEST(WebSseStream, WritesTheKeepAliveCommentAfterAnIdlePeriod) {
  run([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(4);
    auto stream = event_stream(channel.subscribe(io.get_executor()), 20ms);
    EXPECT_EQ(co_await next(stream), ":\n\n");
    EXPECT_EQ(co_await next(stream), ":\n\n");
    channel.send("x");
    EXPECT_EQ(co_await next(stream), "data: x\n\n");
  });
}

TEST(WebSseStream, LaggingStreamGoesOnWithTheOldestHeldNotice) {
  run([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(2);
    auto stream = event_stream(channel.subscribe(io.get_executor()), 5s);
    for (int i = 0; i < 5; ++i) channel.send(std::to_string(i));
    EXPECT_EQ(co_await next(stream), "data: 3\n\n");
    EXPECT_EQ(co_await next(stream), "data: 4\n\n");
  });
}

TEST(WebSseChannel, HoldsTheLast128Notices) {
  EXPECT_EQ(sender().capacity(), 128u);
}

}  // namespace
}  // namespace corvane::http::web_sse
