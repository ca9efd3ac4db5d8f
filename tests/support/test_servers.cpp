#include "test_servers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace corvane::testing {

std::string server_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    ADD_FAILURE() << name << " is not set; run the tests through scripts/test";
    return {};
  }
  return value;
}

}  // namespace corvane::testing
