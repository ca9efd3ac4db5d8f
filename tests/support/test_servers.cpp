/*
 * Gives tests their server settings, names that do not collide, and a loaded Env.
 */
#include "test_servers.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "config.hpp"

namespace corvane::testing {

std::string unique_name(std::string_view prefix, char separator) {
  // One generator per thread needs no lock.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::string(prefix) + separator + std::to_string(random() % 1'000'000'000'000ull);
}

void load_env(std::initializer_list<std::pair<const char*, std::string>> settings) {
  // The final 0 keeps a value already set, while the 1 below overwrites; both must come before the
  // load, which reads the result.
  for (const char* name : {"CVN_AUTH_SECRET", "CVN_AUTH_USERNAME", "CVN_AUTH_PASSWORD"}) {
    ::setenv(name, "test-only", 0);
  }
  for (const auto& [name, value] : settings) ::setenv(name, value.c_str(), 1);
  const auto& env = ENV.load();
  ASSERT_TRUE(env) << env.error().message();
}

std::string server_setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    ADD_FAILURE() << name << " is not set; run the tests through scripts/test";
    return {};
  }
  return value;
}

}  // namespace corvane::testing
