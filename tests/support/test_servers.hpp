#pragma once

#include <initializer_list>
#include <string>
#include <utility>

// Addresses of the store servers that scripts/test starts (tests/servers/), handed to
// the tests through the environment.
namespace corvane::testing {

// The value of a CORVANE_TEST_* variable; the test fails when scripts/test did not set it.
std::string server_setting(const char* name);

// Loads the process-wide Env for a test that runs service code in its own process: the three
// login settings (when unset) and `settings`, then the one load. Call once per test program.
void load_env(std::initializer_list<std::pair<const char*, std::string>> settings);

}  // namespace corvane::testing
