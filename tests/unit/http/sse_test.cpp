#include "http/sse.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "async_testing.hpp"

namespace corvane::http::sse {
namespace {

using namespace std::chrono_literals;

Task<std::string> next(ChunkSource& stream) {
  co_return (co_await stream()).value_or("<end>");
}

// The event without its flow id, which depends on what else this process pushed.
std::string without_id(std::string event) {
  const auto start = event.find("\"flow_id\":") + 10;
  return event.erase(start, event.find(',', start) - start);
}

TEST(MachineChannel, HoldsTheLast128Messages) {
  EXPECT_EQ(sender().capacity(), 128u);
}

TEST(MachineEvents, EachPushIsOneDataLineWithTheEnvelopeInOrderAndThePayloadSorted) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    auto stream = event_stream(sender().subscribe(io.get_executor()), 5s);
    send_eject_all({});
    send_rent({.machine = "M1", .slot_index = 2, .message = std::nullopt});
    send_message({.machine = "M", .user_id = "u", .message = "a\"b", .color = 3427577680u});
    sync_users(std::nullopt, {{"u2", user::UserBrief{.timestamp = 5, .sha256 = "ab"}}});
    EXPECT_EQ(without_id(co_await next(stream)),
              "data: {\"flow_id\":,\"data_type\":\"EjectAll\",\"data\":{\"machine\":\"\"}}\n\n");
    EXPECT_EQ(without_id(co_await next(stream)),
              "data: {\"flow_id\":,\"data_type\":\"Rent\",\"data\":{\"machine\":\"M1\",\"message\":null,"
              "\"slot_index\":2}}\n\n");
    EXPECT_EQ(
        without_id(co_await next(stream)),
        "data: {\"flow_id\":,\"data_type\":\"Message\",\"data\":{\"color\":3427577680,\"machine\":\"M\","
        "\"message\":\"a\\\"b\",\"user_id\":\"u\"}}\n\n");
    EXPECT_EQ(without_id(co_await next(stream)),
              "data: {\"flow_id\":,\"data_type\":\"Users\",\"data\":{\"machine\":\"\",\"users\":{\"u2\":"
              "{\"sha256\":\"ab\",\"timestamp\":5}}}}\n\n");
  });
}

TEST(MachineEvents, IdleStreamGetsTheKeepAliveCommentAndLaggingOneResumesWithTheOldestHeld) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    MachineChannel channel(machine_capacity);
    auto stream = event_stream(channel.subscribe(io.get_executor()), 20ms);
    EXPECT_EQ(co_await next(stream), ":\n\n");
    // 128 behind loses nothing; one more loses the oldest.
    for (std::uint64_t id = 1; id <= 129; ++id) {
      channel.send(structs::FlowIdBody{
          .flow_id = id, .data_type = structs::DataType::Heartbeat, .data = json::Value::object()});
    }
    EXPECT_EQ(co_await next(stream), "data: {\"flow_id\":2,\"data_type\":\"Heartbeat\",\"data\":{}}\n\n");
  });
}

TEST(Heartbeat, PushesAnEmptyObjectEveryPeriodAfterTheFirstWait) {
  testing::run_on_own_loop([](asio::io_context& io) -> Task<> {
    auto stream = event_stream(sender().subscribe(io.get_executor()), 5s);
    asio::co_spawn(io, heartbeat_task(30ms), asio::detached);
    const auto started = std::chrono::steady_clock::now();
    const auto first = co_await next(stream);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 25ms);
    const auto second = co_await next(stream);
    EXPECT_EQ(without_id(first), "data: {\"flow_id\":,\"data_type\":\"Heartbeat\",\"data\":{}}\n\n");
    EXPECT_EQ(without_id(second), without_id(first));
    EXPECT_NE(first, second);
    io.stop();
  });
}

}  // namespace
}  // namespace corvane::http::sse
