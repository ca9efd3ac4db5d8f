#include "runtime/long_work.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http_client.hpp"
#include "local_server.hpp"
#include "runtime/workers.hpp"

namespace corvane::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::HttpClient;

// Long work that lasts until the test lets it end: it keeps its worker busy, in steps, as a
// large reply's build does.
struct Hold {
  std::atomic<int> asked{0};
  std::atomic<int> working{0};
  std::atomic<bool> released{false};
};

// "/stepped" is long work in short steps; "/long-step" is one step that is long itself.
Router hold_router(const std::shared_ptr<Hold>& hold) {
  const auto long_work = [hold](bool one_long_step) {
    return [hold, one_long_step](Request&) -> Task<Response> {
      ++hold->asked;
      runtime::LongWork work;
      co_await work.begin(runtime::LongWork::long_text);
      if (one_long_step) {
        ++hold->working;
        work.run_long_step([&] {
          while (!hold->released.load()) {
          }
        });
      } else {
        ++hold->working;
      }
      while (!hold->released.load()) {
        const auto until = Clock::now() + 1ms;
        while (Clock::now() < until) {
        }
        co_await work.step();
      }
      work.end();
      co_return Response::text(200, "long");
    };
  };
  Router router;
  router.route("/stepped", get(long_work(false)))
      .route("/long-step", get(long_work(true)))
      .route("/short", get([](Request&) -> Task<Response> { co_return Response::text(200, "short"); }));
  return router;
}

bool wait_for(const std::atomic<int>& count, int at_least) {
  const auto deadline = Clock::now() + 20s;
  while (count.load() < at_least) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// However much long work is asked for, a short request on another connection is answered
// while all of it still goes on: before any long one has sent a byte.
TEST(LongWork, LeavesAWorkerForAShortRequestHoweverMuchIsAskedFor) {
  const int workers = static_cast<int>(runtime::workers().size());
  const int turns = static_cast<int>(runtime::workers().turns().capacity());
  for (const auto& [target, asked] : std::vector<std::pair<std::string, int>>{{"/long-step", workers - 1},
                                                                              {"/long-step", workers},
                                                                              {"/long-step", 2 * workers},
                                                                              {"/stepped", 2 * workers}}) {
    SCOPED_TRACE(std::to_string(asked) + " long requests " + target + " on " + std::to_string(workers) +
                 " workers");
    auto hold = std::make_shared<Hold>();
    testing::LocalServer server(hold_router(hold));
    // A failed check still lets the long work end, so the server can stop.
    const std::unique_ptr<Hold, void (*)(Hold*)> release(hold.get(), [](Hold* h) { h->released = true; });
    std::vector<HttpClient> long_clients;
    for (int i = 0; i < asked; ++i) {
      long_clients.emplace_back(server.port()).send_request("GET", target);
    }
    ASSERT_TRUE(wait_for(hold->asked, asked));
    ASSERT_TRUE(wait_for(hold->working, std::min(asked, turns)));

    HttpClient short_client(server.port());
    const auto reply = short_client.request("GET", "/short", {}, std::nullopt, 20s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "short");
    for (const auto& client : long_clients) EXPECT_FALSE(client.received_any());

    hold->released = true;
    for (auto& client : long_clients) {
      const auto long_reply = client.read_response(20s);
      ASSERT_TRUE(long_reply);
      EXPECT_EQ(long_reply->body, "long");
    }
    EXPECT_EQ(hold->working.load(), asked);
  }
}

}  // namespace
}  // namespace corvane::http
