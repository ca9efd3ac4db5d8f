#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async_testing.hpp"
#include "http/machines.hpp"
#include "http/router.hpp"
#include "http/to_response.hpp"
#include "http_client.hpp"
#include "local_server.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "run_task.hpp"
#include "runtime/long_work.hpp"
#include "runtime/workers.hpp"
#include "test_servers.hpp"

// Work for a client that goes before its answer is made stops, and gives back what it holds.
namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpClient;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Long work for its requester that goes on in steps until the test releases it.
struct Hold {
  std::atomic<int> asked{0};
  std::atomic<int> began{0};
  std::atomic<int> stopped{0};
  std::atomic<int> left_waiting{0};
  std::atomic<bool> released{false};
};

Router hold_router(const std::shared_ptr<Hold>& hold) {
  Router router;
  router.route("/watched", get([hold](Request& request) -> Task<Response> {
                 ++hold->asked;
                 runtime::LongWork work(request.requester);
                 if (!co_await work.begin(runtime::LongWork::long_text)) {
                   ++hold->left_waiting;
                   co_return to_response::abandoned();
                 }
                 ++hold->began;
                 while (!hold->released.load()) {
                   const auto until = Clock::now() + 1ms;
                   while (Clock::now() < until) {
                   }
                   if (!co_await work.step()) {
                     ++hold->stopped;
                     co_return to_response::abandoned();
                   }
                 }
                 work.end();
                 co_return Response::text(200, "long");
               }));
  return router;
}

// More long work than there are turns, its clients all gone at once: the works stop at their
// next step or leave the line, every turn comes back, and the next client is served.
TEST(GoneClients, GiveBackTheirTurnsAndLeaveTheLine) {
  auto& turns = runtime::workers().turns();
  const int capacity = static_cast<int>(turns.capacity());
  const int asked = 2 * capacity + 2;
  auto hold = std::make_shared<Hold>();
  testing::LocalServer server(hold_router(hold));
  const std::unique_ptr<Hold, void (*)(Hold*)> release(hold.get(), [](Hold* h) { h->released = true; });

  std::vector<HttpClient> clients;
  for (int i = 0; i < asked; ++i) clients.emplace_back(server.port()).send_request("GET", "/watched");
  ASSERT_TRUE(eventually([&] { return hold->asked.load() == asked && turns.available() == 0; }));

  for (auto& client : clients) client.close();
  ASSERT_TRUE(eventually([&] { return hold->stopped.load() + hold->left_waiting.load() == asked; }));
  EXPECT_EQ(turns.available(), turns.capacity());
  EXPECT_EQ(turns.waiting(), 0u);

  hold->released = true;
  HttpClient next(server.port());
  const auto reply = next.request("GET", "/watched");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "long");
}

// A client that sends its next request while the answer to the last is made has not gone:
// both are answered, in order.
TEST(GoneClients, AClientThatSendsItsNextRequestMeanwhileIsNotGone) {
  auto hold = std::make_shared<Hold>();
  testing::LocalServer server(hold_router(hold));
  const std::unique_ptr<Hold, void (*)(Hold*)> release(hold.get(), [](Hold* h) { h->released = true; });

  HttpClient client(server.port());
  client.send_request("GET", "/watched");
  ASSERT_TRUE(eventually([&] { return hold->began.load() == 1; }));
  client.send_request("GET", "/watched");
  std::this_thread::sleep_for(20ms);  // the watch has read it by now
  hold->released = true;
  for (int i = 0; i < 2; ++i) {
    const auto reply = client.read_response(20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "long");
  }
  EXPECT_EQ(hold->stopped.load(), 0);
}

// Lists whose clients close while they wait for one of the pool's whole reads, or hold one,
// give their places back and send nothing; the next list is answered.
TEST(GoneClients, GiveBackTheListsPlacesInTheRedisPool) {
  std::mt19937_64 random{std::random_device{}()};
  testing::load_env({{"CVN_REDIS_DB", fmt::format("gone-clients-{:016x}", random())}});
  redis::REDIS_POOL.emplace(redis::RedisManager(testing::server_setting("CORVANE_TEST_REDIS_URI")), 4);
  auto& places = redis::REDIS_POOL->whole_reads();
  const auto machine = R"({"name":"m","serial":"s1","model":"x","slots":{},"timestamp":1,"position":null})";
  ASSERT_TRUE(testing::run_on(runtime::worker_executor(), redis::hset(redis::names::machine, "s1", machine)));

  Router router;
  router.route("/machines", get(machines::list_machines));
  testing::LocalServer server(std::move(router));
  const int asked = static_cast<int>(redis::Pool::whole_reads_at_once) + 4;
  {
    testing::SeamStop held(redis::whole_read_seam, static_cast<int>(redis::Pool::whole_reads_at_once));
    std::vector<HttpClient> clients;
    for (int i = 0; i < asked; ++i) clients.emplace_back(server.port()).send_request("GET", "/machines");
    ASSERT_TRUE(held.reached(static_cast<int>(redis::Pool::whole_reads_at_once)));
    ASSERT_TRUE(eventually([&] { return static_cast<int>(places.waiting()) == asked - 2; }));

    for (auto& client : clients) client.close();
    EXPECT_TRUE(eventually([&] { return places.waiting() == 0; }));
    held.let_go();
    EXPECT_TRUE(eventually([&] { return places.available() == places.capacity(); }));
  }

  HttpClient next(server.port());
  const auto reply = next.request("GET", "/machines", {{"accept-encoding", "identity"}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->body, fmt::format(R"({{"s1":{}}})", machine));
}

}  // namespace
}  // namespace corvane::http
