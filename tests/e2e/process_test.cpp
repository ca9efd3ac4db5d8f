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
  const auto listening = out.find(
      " INFO corvane::http: HTTP Server listening on 0.0.0.0:" + std::to_string(service.port) + "\n");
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
