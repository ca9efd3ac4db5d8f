#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "async_testing.hpp"
#include "log.hpp"
#include "test_servers.hpp"

namespace corvane::s3::testing {

// The store's URL with the credentials, without a bucket.
inline std::string store_url() {
  return corvane::testing::server_setting("CORVANE_TEST_S3_URL");
}

inline std::string store_endpoint() {
  return corvane::testing::server_setting("CORVANE_TEST_S3_ENDPOINT");
}

// The access key is S3RVER; the store checks the signature made with this secret.
inline std::string store_secret() {
  return corvane::testing::server_setting("CORVANE_TEST_S3_SECRET");
}

}  // namespace corvane::s3::testing
