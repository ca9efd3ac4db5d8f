#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

// Addresses of the store servers that scripts/test starts (tests/servers/), handed to
// the tests through the environment.
namespace corvane::testing {

// The value of a CORVANE_TEST_* variable; the test fails when scripts/test did not set it.
std::string server_setting(const char* name);

// `prefix`, the separator and a random number: a name (key prefix, database, bucket) that no
// other test of this run uses, since the tests share one server of each kind.
std::string unique_name(std::string_view prefix, char separator = '-');

// Loads the process-wide Env for a test that runs service code in its own process: the three
// login settings (when unset) and `settings`, then the one load. Call once per test program.
void load_env(std::initializer_list<std::pair<const char*, std::string>> settings);

}  // namespace corvane::testing
