/*
 * Runs connection pools and single connections against private redis-server processes that are
 * killed, started late or given TLS, and checks what borrowers and commands see. Coroutines run on
 * the harness's shared runtime threads while the test thread controls the server and follows
 * progress through atomics, a promise or run(). The coroutines refer to objects on the test's
 * stack, so they have to end before those objects go.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "harness.hpp"
#include "redis/commands.hpp"

namespace corvane::redis {
namespace {

using namespace testing;

// Borrows from `pool` and runs HSET then HGET; true when both succeeded.
Task<bool> round_trip(Pool& pool, std::string field) {
  auto conn = co_await pool.get();
  if (!conn) co_return false;
  if (!co_await exec(**conn, Command("HSET").arg("restart").arg(field).arg("v"))) co_return false;
  auto value = co_await query<std::optional<std::string>>(**conn, Command("HGET").arg("restart").arg(field));
  // A failed query stops at the first operand; a missing field is an empty optional and so differs
  // from "v".
  co_return value&&* value == std::optional<std::string>("v");
}

TEST(SingleServer, CommandsFailOrWaitWhileTheServerRestartsAndThePoolRecovers) {
  RedisProcess server;
  server.start();
  // At most 8 connections for 16 workers, so borrowers also have to queue for one another's.
  Pool pool(RedisManager(server.uri("?protocol=resp3")), 8);

  std::atomic<bool> stop = false;
  std::atomic<int> successes = 0;
  std::atomic<int> failures = 0;
  std::atomic<int> workers_done = 0;
  // A coroutine lambda reaches its captures through the closure, so `worker` must outlive every
  // coroutine made from it; it is declared before stop_workers and therefore destroyed after it.
  auto worker = [&](int id) -> Task<void> {
    for (int i = 0; !stop; ++i) {
      // Fields such as "3:17" are unique to one round trip, so HGET cannot succeed on another
      // worker's write.
      if (co_await round_trip(pool, std::to_string(id) + ":" + std::to_string(i))) {
        ++successes;
      } else {
        ++failures;
      }
    }
    ++workers_done;
  };
  auto wait_until = [](auto condition, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    return condition();
  };
  constexpr int workers = 16;
  // The workers use this frame; whatever ends the test, they end first.
  struct StopWorkers {
    std::atomic<bool>& stop;
    std::atomic<int>& done;
    ~StopWorkers() {
      stop = true;
      // Up to 3000 waits of 10 ms, about 30 s. After that the process aborts, because returning
      // would destroy the pool and counters under running coroutines.
      for (int i = 0; i < 3000 && done < workers; ++i) std::this_thread::sleep_for(10ms);
      if (done < workers) std::abort();
    }
  } stop_workers{stop, workers_done};
  for (int id = 0; id < workers; ++id) asio::co_spawn(runtime(), worker(id), asio::detached);
  ASSERT_TRUE(wait_until([&] { return successes > 500; }, 20s));

  server.kill();
  std::this_thread::sleep_for(300ms);
  // Taken while the server is down, so the 500 further successes have to come from the restarted
  // one.
  int before_restart = successes;
  server.start();

  // Every connection reconnects within its first retry, 1 to 2 seconds after the break.
  ASSERT_TRUE(wait_until([&] { return successes > before_restart + 500; }, 20s));
  stop = true;
  ASSERT_TRUE(wait_until([&] { return workers_done == workers; }, 20s)) << "a command hung";
  EXPECT_GT(failures, 0) << "the commands that met the broken links failed";
  // The bound is 32 for 16 workers. The loop has no pause, so workers that failed at once instead
  // of waiting for a reconnect would soon pass it.
  EXPECT_LE(failures, 2 * workers) << "only commands that met a broken link failed";
  EXPECT_LE(pool.size(), 8u);
  EXPECT_EQ(pool.idle(), pool.size());
}

TEST(SingleServer, ABorrowWaitsForAServerThatIsNotThereYet) {
  RedisProcess server;
  // RedisProcess picks its port on construction, so the URI exists before anything listens there.
  Pool pool(RedisManager(server.uri()), 4);
  std::atomic<bool> borrowed = false;
  std::promise<bool> answered;
  asio::co_spawn(
      runtime(),
      [&]() -> Task<void> {
        bool ok = false;
        {
          // Given back before the test learns the answer, while the pool still exists.
          auto conn = co_await pool.get();
          // Set whether or not get() yielded a connection, so an early failure would also show in
          // the check after 500 ms.
          borrowed = true;
          ok = conn && co_await exec(**conn, Command("PING"));
        }
        answered.set_value(ok);
      },
      asio::detached);

  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(borrowed) << "the borrow waits while the server cannot be reached";
  server.start();
  auto future = answered.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get());
}

// A certificate authority and a server certificate for 127.0.0.1, made for this test.
void make_certificates(const std::filesystem::path& dir) {
  std::string d = dir.string();
  std::string script =
      "cd " + d +
      " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj "
      "/CN=corvane-test-ca"
      " && openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj /CN=127.0.0.1"
      " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext.cnf"
      " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
      " -extfile ext.cnf";
  ASSERT_EQ(std::system((script + " >/dev/null 2>&1").c_str()), 0);
}

TEST(SingleServer, SpeaksTlsForRedissUris) {
  auto certs = std::filesystem::temp_directory_path() / corvane::testing::unique_name("corvane-tls");
  std::filesystem::create_directories(certs);
  make_certificates(certs);
  auto tls_port = free_port();
  // The entries are joined with spaces into a shell command, so one may hold an option and its
  // value. The plain port stays open as well; start() polls that one.
  RedisProcess server({"--tls-port " + std::to_string(tls_port),
                       "--tls-cert-file " + (certs / "server.crt").string(),
                       "--tls-key-file " + (certs / "server.key").string(),
                       "--tls-ca-cert-file " + (certs / "ca.crt").string(), "--tls-auth-clients no"});
  server.start();
  // The client trusts the system's certificate store, which OpenSSL lets the environment name.
  setenv("SSL_CERT_FILE", (certs / "ca.crt").c_str(), 1);

  auto uri = "rediss://127.0.0.1:" + std::to_string(tls_port);
  // run() blocks until the coroutine ends, which keeps the temporary closure and its captures
  // alive.
  run([&]() -> Task<void> {
    for (const char* protocol : {"?protocol=resp2", "?protocol=resp3"}) {
      auto conn = co_await connect(uri + protocol);
      CO_ASSERT(conn);
      EXPECT_TRUE(co_await exec(*conn, Command("SET").arg("tls").arg("on")));
      auto value = co_await query<std::string>(*conn, Command("GET").arg("tls"));
      EXPECT_EQ(*value, "on");
    }
  }());
  std::error_code ignored;
  std::filesystem::remove_all(certs, ignored);
}

}  // namespace
}  // namespace corvane::redis
