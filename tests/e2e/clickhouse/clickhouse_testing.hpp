#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "async_testing.hpp"
#include "clickhouse/client.hpp"
#include "log.hpp"
#include "test_servers.hpp"

namespace corvane::clickhouse::testing {

// A name no other test of this run uses: tests share one server.
inline std::string unique_name(std::string_view prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  return std::string(prefix) + "_" + std::to_string(random() % 1000000000000ull);
}

inline std::string server_url() {
  return corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_URL");
}

inline Client plain_client() {
  return Client(net::Client(corvane::testing::test_loop().get_executor()), server_url(), "", "");
}

// Logs every level without colours, so tests can read the lines.
class DebugLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("CVN_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    log::init_logging();
  }
};

inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace corvane::clickhouse::testing
