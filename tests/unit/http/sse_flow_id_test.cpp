#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "http/sse.hpp"

namespace corvane::http::sse {
namespace {

// Its own program, so no other push came first.
TEST(FlowId, StartsAtOneAndEveryPushUsesOneHeardOrNot) {
  send_eject({.machine = "M", .slot_index = 1});  // nobody subscribed: lost, numbered 1
  asio::io_context io;
  auto subscription = sender().subscribe(io.get_executor());
  send_close_door({.machine = "M", .door_index = 1, .delay_s = 2});
  EXPECT_EQ(next_flow_id(), 3u);
  asio::co_spawn(
      io,
      [&]() -> Task<> {
        auto received = co_await subscription.receive(std::chrono::seconds(1));
        auto* message = std::get_if<MachineChannel::Message>(&received);
        EXPECT_TRUE(message && (*message)->flow_id == 2u);
      },
      asio::detached);
  io.run();
}

}  // namespace
}  // namespace corvane::http::sse
