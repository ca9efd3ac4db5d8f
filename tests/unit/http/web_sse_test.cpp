#include "http/web_sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_testing.hpp"

namespace corvane::http::web_sse {
namespace {

using namespace std::chrono_literals;

Task<std::string> next(ChunkSource& stream) {
  co_return (co_await stream()).value_or("<end>");
}

TEST(WebSseStream, SendsEachNoticeAsOneDataEvent) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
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
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(4);
    auto stream = event_stream(channel.subscribe(io.get_executor()), 20ms);
    EXPECT_EQ(co_await next(stream), ":\n\n");
    EXPECT_EQ(co_await next(stream), ":\n\n");
    channel.send("x");
    EXPECT_EQ(co_await next(stream), "data: x\n\n");
  });
}

TEST(WebSseStream, LaggingStreamGoesOnWithTheOldestHeldNotice) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(2);
    auto stream = event_stream(channel.subscribe(io.get_executor()), 5s);
    for (int i = 0; i < 5; ++i) channel.send(std::to_string(i));
    EXPECT_EQ(co_await next(stream), "data: 3\n\n");
    EXPECT_EQ(co_await next(stream), "data: 4\n\n");
  });
}

TEST(WebSseNotice, CarriesItsDataWithSortedKeys) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    auto stream = event_stream(sender().subscribe(io.get_executor()), 5s);

    notify_bindings_updated({{"u1", 0}});
    EXPECT_EQ(co_await next(stream), "data: {\"data\":{\"u1\":0},\"type\":\"bindings_updated\"}\n\n");

    structs::MachineData machine;
    machine.name = "M";
    machine.serial = "S1";
    machine.model = "X";
    machine.timestamp = 7;
    machine.slots.emplace("2", structs::CardInfo{.serial = "42", .battery = 9});
    machine.slots.emplace("1", structs::SlotState::Idle);
    notify_card_dispenser_updated(machine);
    EXPECT_EQ(co_await next(stream),
              "data: {\"data\":{\"model\":\"X\",\"name\":\"M\",\"position\":null,\"serial\":\"S1\","
              "\"slots\":{\"1\":\"Idle\",\"2\":{\"battery\":9,\"serial\":\"42\"}},\"timestamp\":7},"
              "\"type\":\"card_dispenser_updated\"}\n\n");

    user::User user;
    user.name = "Ann\n";
    user.card = "42";
    user.timestamp = 5;
    user.sha256 = "ab";
    notify_users_updated({{"u2", user}});
    EXPECT_EQ(co_await next(stream),
              "data: {\"data\":{\"u2\":{\"card\":\"42\",\"cron\":null,\"extra\":null,\"group\":null,"
              "\"name\":\"Ann\\n\",\"photo1\":\"\",\"photo2\":\"\",\"photo3\":\"\",\"sha256\":\"ab\","
              "\"timestamp\":5}},\"type\":\"users_updated\"}\n\n");

    notify_groups_updated({group::Group{.id = "g", .name = "n", .parent = "", .order = 2, .extra = nullptr}});
    EXPECT_EQ(co_await next(stream),
              "data: {\"data\":[{\"extra\":null,\"id\":\"g\",\"name\":\"n\",\"order\":2.0,\"parent\":\"\"}],"
              "\"type\":\"groups_updated\"}\n\n");
  });
}

TEST(WebSseChannel, HoldsTheLast128Notices) {
  EXPECT_EQ(sender().capacity(), 128u);
}

}  // namespace
}  // namespace corvane::http::web_sse
