#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Running the built service (CORVANE_BINARY) as a child process and watching its output.
namespace corvane::testing {

using namespace std::chrono_literals;

struct ExitStatus {
  int code = -1;   // exit status, when the process exited
  int signal = 0;  // the signal that ended it, when one did
};

class Process {
 public:
  // Starts `program` with `args` and exactly the environment `env` ("NAME=value"
  // entries) plus the sanitizer settings of the test's own environment. Standard output
  // and standard error are captured.
  static Process start(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // kills the process if it still runs

  pid_t pid() const noexcept;

  // Everything captured so far.
  std::string out() const;
  std::string err() const;

  // Waits until standard output (or standard error) holds `text`; false when the time runs
  // out or the process ended without writing it.
  bool wait_for_out(std::string_view text, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_err(std::string_view text, std::chrono::milliseconds timeout = 10s) const;

  // The exit status, or nullopt when the process still runs after `timeout`.
  std::optional<ExitStatus> wait_exit(std::chrono::milliseconds timeout = 10s);

  void kill(int signal);

 private:
  struct State;
  explicit Process(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// An environment for the service: the three required login settings, PATH, the test Redis
// (CVN_REDIS_URI from CORVANE_TEST_REDIS_URI, with a CVN_REDIS_DB prefix of its own) when
// scripts/test runs one, and `extra`, whose entries replace those of the same name. A value
// of nullopt leaves the variable unset.
std::vector<std::string> service_env(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> extra = {});

// Starts the built service with `env` and no arguments unless given.
Process start_service(const std::vector<std::string>& env, const std::vector<std::string>& args = {});

// A loopback port that was free a moment ago.
unsigned short free_port();

// The service started with CVN_LOG=info on a free port, once it has logged that it listens.
struct RunningService {
  Process process;
  unsigned short port;
};
RunningService start_listening_service(
    std::initializer_list<std::pair<std::string, std::optional<std::string>>> extra = {});

}  // namespace corvane::testing
