/*
 * Follows notices from a channel into the text of a server-sent event stream. A stream is opened
 * on a channel, notices are sent, and next waits for the stream's next piece of text, which holds
 * all events that came since the last one. The early tests use small channels of their own to show
 * the start, idle, overflow and stop behaviour; the later ones use the shared channel behind
 * sender(), into which the notify functions write. Each test with a stream runs as a coroutine on
 * its own loop, so timers and waits share one io_context.
 */
#include "http/web_sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_testing.hpp"
#include "channel_testing.hpp"

namespace corvane::http::web_sse {
namespace {

using namespace std::chrono_literals;

sse_frame::EventStream stream_of(NoticeChannel& channel, asio::io_context& io,
                                 std::chrono::milliseconds keep_alive) {
  return testing::stream_of(channel, io, keep_alive, "corvane::http::web_sse");
}

Task<std::string> next(StreamBody& stream) {
  return testing::next_events(stream);
}

TEST(WebSseStream, SendsWhatCameSinceItLastLookedAndNothingFromBeforeItOpened) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(4);
    channel.send(sse_frame::data_event("before"));
    // Opening the stream sets its starting point, so "before" is never delivered, although the
    // channel has room for it.
    auto stream = stream_of(channel, io, 5s);
    channel.send(sse_frame::data_event(R"({"data":{"u1":0},"type":"bindings_updated"})"));
    channel.send(sse_frame::data_event("second"));
    EXPECT_EQ(co_await next(stream),
              "data: {\"data\":{\"u1\":0},\"type\":\"bindings_updated\"}\n\ndata: second\n\n");
    channel.send(sse_frame::data_event("third"));
    EXPECT_EQ(co_await next(stream), "data: third\n\n");
  });
}

TEST(WebSseStream, WritesTheKeepAliveCommentAfterAnIdlePeriod) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(4);
    auto stream = stream_of(channel, io, 20ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await next(stream), ":\n\n");
    EXPECT_EQ(co_await next(stream), ":\n\n");
    // Two idle periods of 20 ms give the 40 ms floor, so the second comment must wait out a period
    // of its own. The comment line carries no data, and clients ignore it.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 40ms);
    channel.send(sse_frame::data_event("x"));
    EXPECT_EQ(co_await next(stream), "data: x\n\n");
  });
}

TEST(WebSseStream, LaggingStreamGoesOnWithTheOldestHeldNotice) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(2);
    auto stream = stream_of(channel, io, 5s);
    // The channel holds two notices, so sending 2, 3 and 4 pushes out 0, 1 and 2. The stream
    // reports no error for the gap and goes on with 3.
    for (int i = 0; i < 5; ++i) channel.send(sse_frame::data_event(std::to_string(i)));
    EXPECT_EQ(co_await next(stream), "data: 3\n\ndata: 4\n\n");
  });
}

TEST(WebSseStream, EndsWhenStoppedWhileWaiting) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    NoticeChannel channel(2);
    auto stream = stream_of(channel, io, 5s);
    asio::steady_timer soon(io, 20ms);
    // The timer runs on the loop that the coroutine waits on, so stop is called while next is
    // suspended. It must be armed before the co_await below.
    soon.async_wait([&](auto) { stream.stop(); });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await next(stream), "<end>");
    // The bound lies well under the keep-alive of 5 s, so the wait was ended by stop and not by an
    // idle period running out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  });
}

TEST(WebSseNotice, CarriesItsDataWithSortedKeys) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    // The stream has to be open before the first notify call, or that notice would be missed. Each
    // notice is read before the next is sent, so each expected text holds just one event.
    auto stream = stream_of(sender(), io, 5s);

    notify_bindings_updated({{"u1", 0}});
    EXPECT_EQ(co_await next(stream), "data: {\"data\":{\"u1\":0},\"type\":\"bindings_updated\"}\n\n");

    structs::MachineData machine;
    machine.name = "M";
    machine.serial = "S1";
    machine.model = "X";
    machine.timestamp = 7;
    // Slot 2 goes in before slot 1, yet the text lists them in key order. A slot with a card is
    // written as an object, one with only a state as the name of that state.
    machine.slots.emplace("2", structs::CardInfo{.serial = "42", .battery = 9});
    machine.slots.emplace("1", structs::SlotState::Idle);
    notify_card_dispenser_updated(machine);
    EXPECT_EQ(co_await next(stream),
              "data: {\"data\":{\"model\":\"X\",\"name\":\"M\",\"position\":null,\"serial\":\"S1\","
              "\"slots\":{\"1\":\"Idle\",\"2\":{\"battery\":9,\"serial\":\"42\"}},\"timestamp\":7},"
              "\"type\":\"card_dispenser_updated\"}\n\n");

    user::User user;
    // The line break must leave as the escape \n: a raw one would end the data line and split the
    // event.
    user.name = "Ann\n";
    user.card = "42";
    user.timestamp = 5;
    user.sha256 = "ab";
    notify_users_updated({{"u2", user}});
    EXPECT_EQ(co_await next(stream),
              "data: {\"data\":{\"u2\":{\"card\":\"42\",\"cron\":null,\"extra\":null,\"group\":null,"
              "\"name\":\"Ann\\n\",\"photo1\":\"\",\"photo2\":\"\",\"photo3\":\"\",\"sha256\":\"ab\","
              "\"timestamp\":5}},\"type\":\"users_updated\"}\n\n");

    // The order of 2 is written as 2.0, since it is a floating-point field.
    notify_groups_updated({group::Group{.id = "g", .name = "n", .parent = "", .order = 2, .extra = nullptr}});
    EXPECT_EQ(co_await next(stream),
              "data: {\"data\":[{\"extra\":null,\"id\":\"g\",\"name\":\"n\",\"order\":2.0,\"parent\":\"\"}],"
              "\"type\":\"groups_updated\"}\n\n");
  });
}

TEST(WebSseChannel, HoldsTheLast128Notices) {
  // A stream that falls more than 128 notices behind loses the oldest ones.
  EXPECT_EQ(sender().capacity(), 128u);
}

}  // namespace
}  // namespace corvane::http::web_sse
