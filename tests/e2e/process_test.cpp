#include "process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http_client.hpp"

namespace corvane::testing {
namespace {

constexpr std::string_view help =
    "Corvane\n\nUsage: corvane\n\nOptions:\n  -h, --help     Print help\n  -V, --version  Print version\n";

ExitStatus run_to_end(Process& process) {
  auto exit = process.wait_exit(20s);
  if (!exit) {
    ADD_FAILURE() << "still running\nstdout:\n" << process.out() << "\nstderr:\n" << process.err();
    return {};
  }
  return *exit;
}

TEST(CommandLine, WritesVersionAndHelpAndStartsNothing) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"--version", "corvane 0.1.8\n"},
                                                                  {"-V", "corvane 0.1.8\n"},
                                                                  {"--help", std::string(help)},
                                                                  {"-h", std::string(help)}};
  for (const auto& [arg, text] : cases) {
    // Without the login settings a start would fail: the text comes before the configuration.
    auto process = start_service({}, {arg});
    EXPECT_EQ(run_to_end(process).code, 0) << arg;
    EXPECT_EQ(process.out(), text) << arg;
    EXPECT_EQ(process.err(), "") << arg;
  }
}

TEST(CommandLine, EndsWithStatus2OnAnythingElse) {
  for (const char* arg : {"--port", "serve", "-x"}) {
    auto process = start_service(service_env(), {arg});
    EXPECT_EQ(run_to_end(process).code, 2) << arg;
    EXPECT_EQ(process.out(), "") << arg;
    EXPECT_NE(process.err().find("error: unexpected argument"), std::string::npos) << process.err();
    EXPECT_NE(process.err().find("Usage: corvane"), std::string::npos) << process.err();
  }
}

TEST(StartUp, FailsBeforePrintingWhenALoginSettingIsAbsent) {
  struct Case {
    std::vector<std::string> env;
    std::string named;
  };
  const std::vector<Case> cases = {
      {service_env({{"CVN_AUTH_SECRET", std::nullopt}}), "CVN_AUTH_SECRET"},
      {service_env({{"CVN_AUTH_SECRET", ""}}), "CVN_AUTH_SECRET must not be empty"},
      {service_env({{"CVN_AUTH_USERNAME", std::nullopt}, {"CVN_AUTH_PASSWORD", std::nullopt}}),
       "CVN_AUTH_USERNAME"},
      {service_env({{"CVN_AUTH_PASSWORD", "not utf-8 \xff"}}), "CVN_AUTH_PASSWORD"}};
  for (const auto& c : cases) {
    auto process = start_service(c.env);
    EXPECT_EQ(run_to_end(process).code, 1) << c.named;
    EXPECT_EQ(process.out(), "") << c.named;
    EXPECT_TRUE(process.err().starts_with("Error: ")) << process.err();
    EXPECT_NE(process.err().find(c.named), std::string::npos) << process.err();
  }
}

TEST(StartUp, PrintsOnlyTheConfigurationWithoutTheLogVariable) {
  const auto port = free_port();
  auto process = start_service(service_env({{"CVN_HTTP_PORT", std::to_string(port)}}));
  HttpClient client(port, 20s);
  auto response = client.request("GET", "/nowhere");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 404);
  // What the service wrote may still be on its way through the pipe.
  EXPECT_TRUE(process.wait_for_out(" }\n"));
  const auto out = process.out();
  EXPECT_TRUE(out.starts_with("Env { http_port: \"" + std::to_string(port) + "\", ")) << out;
  EXPECT_TRUE(out.ends_with(" }\n")) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  for (const char* secret : {"test-secret", "test-password"}) EXPECT_EQ(out.find(secret), std::string::npos);
  EXPECT_EQ(process.err(), "");
}

TEST(StartUp, LogsItsStepsAtInfoAfterTheConfiguration) {
  auto service = start_listening_service({{"NO_COLOR", "1"}});
  const auto out = service.process.out();
  const auto config = out.find("Env { ");
  // The port as configured: the test leaves it to the system.
  const auto listening = out.find(" INFO corvane::http: HTTP Server listening on 0.0.0.0:0\n");
  ASSERT_NE(config, std::string::npos) << out;
  ASSERT_NE(listening, std::string::npos) << out;
  EXPECT_LT(config, listening);
  EXPECT_EQ(out.find("\x1b["), std::string::npos);
  EXPECT_EQ(out.find("test-secret"), std::string::npos);
}

TEST(StartUp, ColoursTheLogUnlessNoColorIsSet) {
  for (const char* value : {"", "\xff"}) {
    auto service = start_listening_service({{"NO_COLOR", value}});
    EXPECT_NE(service.process.out().find("\x1b[32m INFO\x1b[0m"), std::string::npos) << service.process.out();
  }
}

TEST(StartUp, SkipsAMalformedLogDirectiveWithANotice) {
  auto service = start_listening_service({{"CVN_LOG", "corvane=info,corvane=loudly"}});
  EXPECT_NE(service.process.err().find("corvane=loudly"), std::string::npos) << service.process.err();
  EXPECT_NE(service.process.out().find("HTTP Server listening on"), std::string::npos);
}

TEST(StartUp, EndsWithStatus1OnAPortThatIsNotAPort) {
  for (const char* port : {"abc", "", " 7202", "7202 ", "65536", "-1"}) {
    auto process = start_service(service_env({{"CVN_HTTP_PORT", port}, {"CVN_LOG", "info"}}));
    EXPECT_EQ(run_to_end(process).code, 1) << port;
    EXPECT_EQ(process.err(), "Error: invalid port value\n") << port;
    EXPECT_NE(process.out().find("Env { "), std::string::npos);
    EXPECT_EQ(process.out().find("listening"), std::string::npos);
  }
}

TEST(StartUp, BindsThePortAsWritten) {
  const auto port = std::to_string(free_port());
  for (const std::string& text : {"0" + port, "+" + port}) {
    auto service = start_listening_service({{"CVN_HTTP_PORT", text}, {"NO_COLOR", "1"}});
    EXPECT_NE(service.process.out().find("HTTP Server listening on 0.0.0.0:" + text + "\n"),
              std::string::npos)
        << service.process.out();
    HttpClient client(static_cast<unsigned short>(std::stoi(port)));
    EXPECT_TRUE(client.request("OPTIONS", "/"));
  }
  auto any = start_listening_service({{"CVN_HTTP_PORT", "0"}, {"NO_COLOR", "1"}});
  EXPECT_NE(any.process.out().find("HTTP Server listening on 0.0.0.0:0\n"), std::string::npos);
}

TEST(StartUp, EndsWithStatus1WhenThePortIsTaken) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 8), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const auto port = ntohs(address.sin_port);

  auto process = start_service(service_env({{"CVN_HTTP_PORT", std::to_string(port)}}));
  EXPECT_EQ(run_to_end(process).code, 1);
  EXPECT_EQ(process.err(), "Error: Address already in use\n");
  // The other listener still accepts.
  HttpClient client(port);
  ::close(holder);
}

TEST(Running, EndsAtOnceOnSigterm) {
  auto service = start_listening_service();
  HttpClient client(service.port);
  ASSERT_TRUE(client.request("OPTIONS", "/users"));
  service.process.kill(SIGTERM);
  auto exit = service.process.wait_exit(10s);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->signal, SIGTERM);
}

std::size_t occurrences(std::string_view text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size()))
    ++count;
  return count;
}

// Every accept fails while no descriptor is free; a line for each failure tells that it
// still lasts.
TEST(Running, LogsEveryAcceptFailureWhileTheDescriptorsAreOut) {
  auto service = start_listening_service({{"NO_COLOR", "1"}});
  const pid_t pid = service.process.pid();
  // Connections go to the worker loops in turn, and a loop makes its socket machinery, with
  // descriptors of its own, at its first connection: one each for every thread first.
  const auto threads = static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task"),
                    std::filesystem::directory_iterator()));
  for (std::size_t i = 0; i < 2 * threads; ++i) {
    ASSERT_TRUE(HttpClient(service.port).request("OPTIONS", "/users"));
  }
  rlimit usual{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &usual), 0);
  // Below every descriptor the service holds, so that it can open none.
  const rlimit none{0, usual.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
  const auto start = std::chrono::steady_clock::now();
  HttpClient waiting(service.port);  // in the listen queue
  waiting.send_request("OPTIONS", "/users");

  const auto failures = [&] {
    return occurrences(service.process.out(),
                       "ERROR corvane::http::server: accept error: Too many open files\n");
  };
  for (const auto deadline = start + 20s; failures() < 3 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  const auto lasted = std::chrono::steady_clock::now() - start;
  const auto logged = failures();
  EXPECT_GE(logged, 3u) << service.process.out();
  // With a second's pause after each.
  EXPECT_LE(logged, static_cast<std::size_t>(lasted / 1s) + 1) << service.process.out();

  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &usual, nullptr), 0);
  auto reply = waiting.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
}

}  // namespace
}  // namespace corvane::testing

namespace corvane::testing {
namespace {

#ifdef __SANITIZE_ADDRESS__
constexpr bool built_with_sanitizers = true;
#else
constexpr bool built_with_sanitizers = false;
#endif
// Their checks of a type seen for the first time open a pipe; with no descriptor left the
// check fails, and ends the process.
constexpr const char* sanitizers_need_descriptors = "the sanitizers need descriptors the test leaves none of";

constexpr std::size_t descriptor_limit_of_test = 1024;

std::size_t entries(const std::string& folder) {
  return static_cast<std::size_t>(
      std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// The service under `prlimit --nofile=<limit>`, with Redis left out (an empty URI opens no
// connection), so that what it holds is its own.
Process start_limited(std::size_t limit, const std::string& port) {
  const auto env =
      service_env({{"CVN_REDIS_URI", ""}, {"CVN_LOG", "info"}, {"NO_COLOR", "1"}, {"CVN_HTTP_PORT", port}});
  const auto nofile = std::to_string(limit);
  return Process::start("/usr/bin/prlimit", {"--nofile=" + nofile + ":" + nofile, CORVANE_BINARY}, env);
}

// What the runtime needs it takes at start: a limit too low for it, or one that leaves no room
// for a connection beside what the process holds, ends start-up and never a running server.
TEST(StartUp, EndsWhenTheDescriptorLimitLeavesNoRoom) {
  if (built_with_sanitizers) GTEST_SKIP() << sanitizers_need_descriptors;
  auto measured = start_limited(descriptor_limit_of_test, "0");
  ASSERT_TRUE(measured.wait_for_out("HTTP Server listening on", 20s)) << measured.err();
  // A worker thread's first allocations open a file of the system's for a moment: what the
  // process holds is the least of a few looks.
  std::size_t held = descriptor_limit_of_test;
  for (int look = 0; look < 20; ++look) {
    held = std::min(held, entries("/proc/" + std::to_string(measured.pid()) + "/fd"));
    std::this_thread::sleep_for(5ms);
  }
  measured.kill(SIGKILL);
  measured.wait_exit();

  auto too_low = start_limited(8, "0");
  EXPECT_EQ(run_to_end(too_low).code, 101);
  EXPECT_TRUE(too_low.err().starts_with("fatal internal error: Failed building the Runtime: "))
      << too_low.err();

  // No room beside what it holds: the bound says so, or, with a file of the system's open at
  // that moment, the listener's bind.
  auto no_room = start_limited(held, "0");
  EXPECT_EQ(run_to_end(no_room).code, 1);
  EXPECT_TRUE(no_room.err().starts_with("Error: ")) << no_room.err();
  EXPECT_EQ(no_room.out().find("HTTP Server listening on"), std::string::npos);

  const auto port = free_port();
  auto some_room = start_limited(held + 4, std::to_string(port));
  EXPECT_TRUE(some_room.wait_for_out("HTTP Server listening on", 20s)) << some_room.err();
  ASSERT_TRUE(HttpClient(port).request("OPTIONS", "/users"));
}

// Descriptors that run out while clients come and go end nothing: the accepts that fail are
// logged, and once the clients have gone the service answers again.
TEST(Running, OutlivesADescriptorShortageWhileClientsComeAndGo) {
  if (built_with_sanitizers) GTEST_SKIP() << sanitizers_need_descriptors;
  auto service = start_listening_service({{"CVN_REDIS_URI", ""}, {"NO_COLOR", "1"}});
  const pid_t pid = service.process.pid();
  const std::size_t held = entries("/proc/" + std::to_string(pid) + "/fd");
  rlimit usual{};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &usual), 0);
  const rlimit scarce{held + 2, usual.rlim_max};
  ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &scarce, nullptr), 0);

  // More clients at once than descriptors are left, each on the next worker in turn.
  for (int round = 0; round < 3; ++round) {
    std::vector<HttpClient> clients;
    for (int i = 0; i < 8; ++i) clients.emplace_back(service.port).send_request("OPTIONS", "/users");
    ASSERT_TRUE(clients.front().read_response(20s)) << service.process.err();
    ASSERT_TRUE(
        service.process.wait_for_out("ERROR corvane::http::server: accept error: Too many open files\n"));
  }
  ASSERT_FALSE(service.process.wait_exit(0ms)) << service.process.err();

  auto reply = HttpClient(service.port).request("OPTIONS", "/users", {}, std::nullopt, 20s);
  ASSERT_TRUE(reply) << service.process.err();
  EXPECT_EQ(reply->status, 200u);
}

// Pinned to fewer CPUs, the service starts a worker for each, and at least two.
TEST(Running, StartsAWorkerForEachCpuItMayUse) {
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 3; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  for (std::size_t count = 1; count <= cpus.size(); ++count) {
    std::string list;
    for (std::size_t i = 0; i < count; ++i) {
      if (i > 0) list += ',';
      list += std::to_string(cpus[i]);
    }
    SCOPED_TRACE(list);
    const auto env = service_env({{"CVN_REDIS_URI", ""}, {"CVN_LOG", "info"}, {"CVN_HTTP_PORT", "0"}});
    auto service = Process::start("/usr/bin/taskset", {"-c", list, CORVANE_BINARY}, env);
    ASSERT_TRUE(service.wait_for_out("HTTP Server listening on", 20s)) << service.err();
    // The main thread and the workers.
    EXPECT_EQ(entries("/proc/" + std::to_string(service.pid()) + "/task"),
              1 + std::max<std::size_t>(count, 2));
  }
}

}  // namespace
}  // namespace corvane::testing
