/*
 * Points the ClickHouse client at a local server that accepts connections and stays silent, then
 * binds two cards from two threads. Each bind writes Redis first and then waits for its history
 * insert, so the test can see the binding in the store while the call is still running. Both calls
 * have to end as Ok once the insert's time limit has passed, with the failure only logged.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "async_testing.hpp"
#include "binding_fixture.hpp"
#include "clickhouse/client.hpp"
#include "http/binding.hpp"
#include "http/record_writer.hpp"

// A history store that takes the insert and never answers holds a binding change no longer
// than the insert's time limit.
namespace corvane::testing {
namespace {

// Moves on by one character after a match, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count_of(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new DebugLog);

// Accepts connections on 127.0.0.1 and leaves every request unanswered.
class StalledServer {
 public:
  StalledServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    // The port in the address is still 0, so bind lets the system pick a free one, and getsockname
    // writes that port back for port_.
    if (::bind(listener_, generic, length) != 0 || ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, generic, &length) != 0) {
      throw std::runtime_error("cannot listen");
    }
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      for (;;) {
        const int conn = ::accept(listener_, nullptr, nullptr);
        // An accepted connection is neither read nor closed here, so the client gets no answer and
        // no end of stream and must run into its own time limit.
        if (conn < 0 || stopping_) break;
        accepted_.fetch_add(1);
      }
    });
  }
  ~StalledServer() {
    // Set before the shutdown that wakes the blocked accept, so the loop ends whether accept fails
    // or returns a late connection; join would otherwise wait for ever.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    acceptor_.join();
  }

  unsigned short port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
};

bool eventually_stored(const std::string& user) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (!stored(redis::names::binding, user)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

TEST(BindingHistory, AStalledInsertEndsAtItsTimeLimitAndHoldsNoOtherChange) {
  // Without history, start_stores leaves the ClickHouse client unset, and the one aimed at the
  // stalled server is put in its place.
  start_stores({}, false);
  StalledServer stalled;
  clickhouse::CLICKHOUSE_CLIENT.emplace(clickhouse::Client(
      net::Client(runtime::worker_executor()), fmt::format("http://127.0.0.1:{}", stalled.port()), "", ""));
  const std::string first = unique_name("stalled");
  const std::string second = unique_name("stalled");
  auto bind = [](std::string user, std::uint64_t mac) {
    // on_worker blocks until the bind is done, so each bind gets a thread of its own and measures
    // its own time.
    return std::async(std::launch::async, [user, mac] {
      const auto started = std::chrono::steady_clock::now();
      auto bound = on_worker(http::binding::bind_card(std::nullopt, user, mac, "Name", "User", "op"));
      return std::pair{std::move(bound), std::chrono::steady_clock::now() - started};
    });
  };

  StdoutCapture capture;
  auto first_bind = bind(first, 77);
  ASSERT_TRUE(eventually_stored(first));
  // The first bind now waits on its insert, without the lock: a second change goes through.
  auto second_bind = bind(second, 78);
  EXPECT_TRUE(eventually_stored(second));
  auto [first_bound, first_took] = first_bind.get();
  auto [second_bound, second_took] = second_bind.get();
  // Read after both binds have returned, so the error line of each insert is in it.
  const std::string log = capture.log_without_times();

  for (auto* bound : {&first_bound, &second_bound}) {
    ASSERT_TRUE(*bound) << bound->error().message();
    // A lost history row does not undo or fail the binding.
    EXPECT_EQ(**bound, http::binding::BindingResult::Ok);
  }
  EXPECT_GE(stalled.accepted(), 1);
  // The lower bound shows that the bind did wait for its insert; the upper one leaves five seconds
  // for a slow machine.
  EXPECT_GE(first_took, http::record::insert_timeout);
  EXPECT_LT(first_took, http::record::insert_timeout + std::chrono::seconds(5));
  EXPECT_EQ(count_of(log, "ERROR corvane::http::record: Failed to end card binding record insert: "), 2u)
      << log;
  EXPECT_EQ(log.find("Inserted card binding record"), std::string::npos) << log;
  EXPECT_EQ(stored(redis::names::binding_reverse, "77"), first);
  EXPECT_EQ(stored(redis::names::binding_reverse, "78"), second);
}

}  // namespace
}  // namespace corvane::testing
