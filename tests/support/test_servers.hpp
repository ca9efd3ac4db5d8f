#pragma once

#include <string>

// Addresses of the store servers that scripts/test starts (tests/servers/), handed to
// the tests through the environment.
namespace corvane::testing {

// The value of a CORVANE_TEST_* variable; the test fails when scripts/test did not set it.
std::string server_setting(const char* name);

}  // namespace corvane::testing
