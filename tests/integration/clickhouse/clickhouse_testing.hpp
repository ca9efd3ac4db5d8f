/*
 * Gives the ClickHouse tests a server address from the test settings, a client on the shared test
 * loop and a counter for log lines.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "async_testing.hpp"
#include "clickhouse/client.hpp"
#include "log.hpp"
#include "test_servers.hpp"

namespace corvane::clickhouse::testing {

inline std::string server_url() {
  return corvane::testing::server_setting("CORVANE_TEST_CLICKHOUSE_URL");
}

inline Client plain_client() {
  return Client(net::Client(corvane::testing::test_loop().get_executor()), server_url(), "", "");
}

// Logs every level without colours, so tests can read the lines.
inline std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  // The search resumes one character after a hit, so overlapping matches count: "aa" occurs twice
  // in "aaa".
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace corvane::clickhouse::testing
