#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>

#include "redis/sync_card_positions.hpp"

namespace corvane::redis {
namespace {

int passes = 0;
asio::io_context* loop = nullptr;

// Fails in every way a pass can, then ends the test's loop.
Task<void> failing_pass() {
  ++passes;
  if (passes == 1) throw std::runtime_error("a fault in the first pass");
  if (passes == 2) throw 42;
  if (passes == 3) loop->stop();
  co_return;
}

TEST(CopyTask, GoesOnAfterAPassThatThrows) {
  asio::io_context context;
  loop = &context;
  asio::co_spawn(context, repeat_passes(&failing_pass, std::chrono::milliseconds(1)), asio::detached);
  testing::internal::CaptureStderr();
  context.run_for(std::chrono::seconds(10));
  const std::string faults = testing::internal::GetCapturedStderr();
  EXPECT_EQ(passes, 3);
  EXPECT_NE(faults.find("card-status copy pass failed: a fault in the first pass"), std::string::npos)
      << faults;
}

}  // namespace
}  // namespace corvane::redis
