/*
 * Checks the server-sent events by pushing messages into a channel and reading the frames a stream
 * makes of them. The push functions write to one sender shared by the process, and each push takes
 * the next flow id, so tests on that sender cut the ids out before comparing. A stream has to
 * exist before the pushes it is meant to see. The lag test uses a channel of its own, which keeps
 * its ids and counts exact.
 */
#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_testing.hpp"
#include "channel_testing.hpp"

namespace corvane::http::sse {
namespace {

using namespace std::chrono_literals;

// GoogleTest takes ownership of the environment, so it must not be deleted here. The variable
// exists only so that the registration runs before main starts the tests.
const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new testing::DebugLog);

// The last argument is the log target, which the lag test looks for in the warning.
sse_frame::EventStream stream_of(MachineChannel& channel, asio::io_context& io,
                                 std::chrono::milliseconds keep_alive) {
  return testing::stream_of(channel, io, keep_alive, "corvane::http::sse");
}

Task<std::string> next(StreamBody& stream) {
  return testing::next_events(stream);
}

// The events without their flow ids, which depend on what else this process pushed.
std::string without_ids(std::string events) {
  for (auto at = events.find("\"flow_id\":"); at != std::string::npos;
       at = events.find("\"flow_id\":", at + 1)) {
    // The key with its quotes and colon is 10 characters long, so this is the first digit. Erasing
    // up to the comma turns "flow_id":12, into "flow_id":, and leaves the rest alone.
    const auto start = at + 10;
    events.erase(start, events.find(',', start) - start);
  }
  return events;
}

TEST(MachineChannel, HoldsTheLast128Messages) {
  EXPECT_EQ(sender().capacity(), 128u);
}

TEST(MachineEvents, EachPushIsOneDataLineWithTheEnvelopeInOrderAndThePayloadSorted) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    auto stream = stream_of(sender(), io, 5s);
    // A push without a machine carries an empty string, not null, while a missing rent message is
    // written as null.
    send_eject_all({});
    send_rent({.machine = "M1", .slot_index = 2, .message = std::nullopt});
    // This color is above the signed 32-bit range and has to come out unsigned.
    send_message({.machine = "M", .user_id = "u", .message = "a\"b", .color = 3427577680u});
    sync_users(std::nullopt, {{"u2", user::UserBrief{.timestamp = 5, .sha256 = "ab"}}});
    // Pushed while the stream was not looking: all four come at once, in order.
    EXPECT_EQ(
        without_ids(co_await next(stream)),
        "data: {\"flow_id\":,\"data_type\":\"EjectAll\",\"data\":{\"machine\":\"\"}}\n\n"
        "data: {\"flow_id\":,\"data_type\":\"Rent\",\"data\":{\"machine\":\"M1\",\"message\":null,"
        "\"slot_index\":2}}\n\n"
        "data: {\"flow_id\":,\"data_type\":\"Message\",\"data\":{\"color\":3427577680,\"machine\":\"M\","
        "\"message\":\"a\\\"b\",\"user_id\":\"u\"}}\n\n"
        "data: {\"flow_id\":,\"data_type\":\"Users\",\"data\":{\"machine\":\"\",\"users\":{\"u2\":"
        "{\"sha256\":\"ab\",\"timestamp\":5}}}}\n\n");
  });
}

TEST(MachineEvents, IdleStreamGetsTheKeepAliveCommentAndLaggingOneResumesWithTheOldestHeld) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    MachineChannel channel(machine_capacity);
    auto stream = stream_of(channel, io, 20ms);
    // Nothing was sent for 20 ms. A line that starts with a colon is a comment in the event stream
    // format, so clients skip it.
    EXPECT_EQ(co_await next(stream), ":\n\n");
    const auto heartbeat = [&](std::uint64_t id) {
      channel.send(event_text(structs::FlowIdBody{
          .flow_id = id, .data_type = structs::DataType::Heartbeat, .data = json::Value::object()}));
    };
    // 128 behind loses nothing; one more loses the oldest.
    for (std::uint64_t id = 1; id <= 128; ++id) heartbeat(id);
    auto caught_up = co_await next(stream);
    EXPECT_TRUE(caught_up.starts_with("data: {\"flow_id\":1,")) << caught_up;
    EXPECT_TRUE(caught_up.ends_with("data: {\"flow_id\":128,\"data_type\":\"Heartbeat\",\"data\":{}}\n\n"));
    // These are 129 messages, one more than the channel holds. Message 129 is pushed out, so the
    // stream goes on with 130 and reports 1 skipped.
    for (std::uint64_t id = 129; id <= 257; ++id) heartbeat(id);
    // The capture has to start before the read, because the stream logs the loss when it catches
    // up.
    testing::StdoutCapture log;
    caught_up = co_await next(stream);
    EXPECT_TRUE(caught_up.starts_with("data: {\"flow_id\":130,")) << caught_up.substr(0, 60);
    EXPECT_NE(log.log_without_times().find("WARN corvane::http::sse: SSE stream lagged, skipped 1 messages"),
              std::string::npos);
  });
}

TEST(Heartbeat, PushesAnEmptyObjectEveryPeriodAfterTheFirstWait) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    auto stream = stream_of(sender(), io, 5s);
    // Before the spawn, which may start the task's timer at once.
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(io, heartbeat_task(30ms), asio::detached);
    const auto first = co_await next(stream);
    // The first push comes after a full period and not at once; 25 ms leaves some slack below the
    // 30 ms period.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 25ms);
    const auto second = co_await next(stream);
    EXPECT_EQ(without_ids(first), "data: {\"flow_id\":,\"data_type\":\"Heartbeat\",\"data\":{}}\n\n");
    EXPECT_EQ(without_ids(second), without_ids(first));
    // Without ids the two are equal, so what differs here is the flow id.
    EXPECT_NE(first, second);
    // The heartbeat task keeps setting its timer and would keep the loop running, so the loop is
    // stopped by hand.
    io.stop();
  });
}

}  // namespace
}  // namespace corvane::http::sse
