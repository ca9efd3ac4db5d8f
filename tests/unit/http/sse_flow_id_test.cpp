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
  std::vector<MachineChannel::Message> events;
  subscription.take(events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0]->starts_with("data: {\"flow_id\":2,")) << *events[0];
}

}  // namespace
}  // namespace corvane::http::sse
