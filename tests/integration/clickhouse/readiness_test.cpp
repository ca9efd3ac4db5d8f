/*
 * Checks that start-up waits for a ClickHouse server that is not yet running. A helper thread
 * launches a private server on a free port after a delay, while the test is already inside init.
 * The elapsed time and the log then show how many tries failed before the schema statements ran.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "clickhouse/init.hpp"
#include "clickhouse_testing.hpp"
#include "process.hpp"

namespace corvane::clickhouse {
namespace {

using corvane::testing::run;
using corvane::testing::StdoutCapture;
using testing::count_of;

const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new corvane::testing::DebugLog);

const std::filesystem::path SERVER_SCRIPT =
    std::filesystem::path(CORVANE_SOURCE_DIR) / "tests" / "servers" / "clickhouse.server";

// A clickhouse-server of this test's own, started a while after the service began to wait.
class LateServer {
 public:
  LateServer(unsigned short port, std::chrono::milliseconds delay)
      : state_(std::filesystem::temp_directory_path() /
               corvane::testing::unique_name("corvane_late_clickhouse", '_')) {
    std::filesystem::create_directories(state_);
    // Started in the constructor's body, when started_ already has its initial value, so the
    // thread's result cannot be overwritten by member initialisation.
    starter_ = std::thread([this, port, delay] {
      std::this_thread::sleep_for(delay);
      started_ = std::system(
                     command("CLICKHOUSE_HTTP_PORT=" + std::to_string(port) + " bash", "start").c_str()) == 0;
    });
  }
  ~LateServer() {
    // The start command must have finished before the stop command runs, or a server could come up
    // after it. The state directory goes last, once the server no longer needs it.
    if (starter_.joinable()) starter_.join();
    (void)std::system(command("bash", "stop").c_str());
    std::filesystem::remove_all(state_);
  }
  bool started() {
    // Joining waits for the start command and orders the thread's write to started_ before this
    // read.
    if (starter_.joinable()) starter_.join();
    return started_;
  }

 private:
  std::string command(const std::string& runner, const std::string& verb) const {
    return runner + " " + SERVER_SCRIPT.string() + " " + verb + " " + state_.string() + " >/dev/null";
  }

  std::filesystem::path state_;
  std::thread starter_;
  bool started_ = false;
};

TEST(ClickHouseReadiness, WaitsForAServerThatStartsLater) {
  unsigned short port = corvane::testing::free_port();
  StdoutCapture capture;
  auto began = std::chrono::steady_clock::now();
  LateServer server(port, std::chrono::milliseconds(1500));
  Status status = run(init("http://127.0.0.1:" + std::to_string(port) + "/late"), std::chrono::seconds(60));
  auto waited = std::chrono::steady_clock::now() - began;
  std::string log = capture.text();

  ASSERT_TRUE(server.started());
  ASSERT_TRUE(status) << status.error().message();
  // The first try fails at once, the next ones come 3 s apart.
  EXPECT_GE(waited, std::chrono::seconds(3));
  EXPECT_LT(waited, std::chrono::seconds(15));
  // The server is launched 1.5 s in, so the try at 0 s fails. The try at 3 s succeeds if the
  // server is up by then, otherwise the one at 6 s does, which makes one or two waits.
  std::size_t waits = count_of(log, "DEBUG corvane::clickhouse: Waiting for ClickHouse to be ready: ");
  EXPECT_GE(waits, 1u) << log;
  EXPECT_LE(waits, 2u) << log;
  EXPECT_LT(log.find("Waiting for ClickHouse"), log.find("Executing:")) << log;
  EXPECT_EQ(count_of(log, "Executed successfully"), 2u) << log;
  EXPECT_TRUE(log.ends_with("ClickHouse initialized successfully\n")) << log;
}

}  // namespace
}  // namespace corvane::clickhouse
