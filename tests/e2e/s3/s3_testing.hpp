#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "async_testing.hpp"
#include "log.hpp"
#include "test_servers.hpp"

namespace corvane::s3::testing {

// Bucket names are lower case; tests share one store.
inline std::string unique_bucket(std::string_view prefix) {
  static std::mt19937_64 random{std::random_device{}()};
  return std::string(prefix) + "-" + std::to_string(random() % 1000000000000ull);
}

// The store's URL with the credentials, without a bucket.
inline std::string store_url() {
  return corvane::testing::server_setting("CORVANE_TEST_S3_URL");
}

inline std::string store_endpoint() {
  return corvane::testing::server_setting("CORVANE_TEST_S3_ENDPOINT");
}

class DebugLog : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("CVN_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    log::init_logging();
  }
};

}  // namespace corvane::s3::testing
