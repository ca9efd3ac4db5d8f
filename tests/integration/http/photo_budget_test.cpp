#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "http/user/store.hpp"
#include "throttled_link.hpp"
#include "users_fixture.hpp"

// Saves that wait for room in the photo budget while others hold it, with the photo store
// behind a slow link, so that a save holds its photo for seconds while its upload crawls. The
// budget and the download limits are small, as the service's own would need minutes.
namespace corvane::http::user {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::size_t largest = 1024 * 1024;
constexpr std::size_t link_rate = 512 * 1024;  // bytes a second, each way

PhotoLimits small_limits() {
  PhotoLimits limits;
  limits.budget = 2 * largest;
  limits.download.connect_timeout = 2s;
  limits.download.silence_timeout = 1s;
  limits.download.total_timeout = 1500ms;
  limits.download.max_body = largest;
  return limits;
}

std::string bytes_of(std::size_t size, char fill) {
  std::string bytes(size, fill);
  for (std::size_t at = 0; at < size; at += 997) bytes[at] = static_cast<char>(at / 997);
  return bytes;
}

const std::string large_photo = bytes_of(largest, 'L');
const std::string small_photo = bytes_of(largest / 2, 's');

Router budget_routes() {
  auto fixed = [](const std::string& body) -> Handler {
    return [&body](Request&) -> Task<Response> {
      Response response = Response::empty(200);
      response.body = body;
      co_return response;
    };
  };
  static const std::string oversized(largest + 1, 'o');
  Router router;
  router.route("/large", get(fixed(large_photo)));
  router.route("/small", get(fixed(small_photo)));
  router.route("/oversized", get(fixed(oversized)));
  return router;
}

class PhotoBudget : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_photo_limits(small_limits());
    const std::string bucket = unique_name("budget");
    load_env({{"CVN_REDIS_DB", unique_name("budget")},
              {"CVN_S3_URI", server_setting("CORVANE_TEST_S3_URL") + "/?bucket=" + bucket}});
    redis::REDIS_POOL.emplace(redis::RedisManager(server_setting("CORVANE_TEST_REDIS_URI")), 4);
    const std::string endpoint = server_setting("CORVANE_TEST_S3_ENDPOINT");
    const auto store_port = static_cast<std::uint16_t>(std::stoi(endpoint.substr(endpoint.rfind(':') + 1)));
    link = new ThrottledLink(store_port, link_rate);
    s3::Client store(net::Client(runtime::worker_executor(), s3::store_limits()),
                     "http://127.0.0.1:" + std::to_string(link->port()), "S3RVER",
                     server_setting("CORVANE_TEST_S3_SECRET"));
    Status made = wait(s3::ensure_bucket(store, bucket));
    ASSERT_TRUE(made) << made.error().message();
    s3::S3_CLIENT.emplace(store);
    s3::S3_BUCKET.emplace(bucket);
    // The test store drops a bucket whose last object had a key with a leading "/".
    ASSERT_TRUE(wait(s3::put_object("keep", "")));
    photos = new LocalServer(budget_routes());
  }
  static void TearDownTestSuite() {
    delete photos;
    delete link;
  }

  static std::string address(std::string_view path) {
    return fmt::format("http://127.0.0.1:{}{}", photos->port(), path);
  }

  static inline ThrottledLink* link = nullptr;
  static inline LocalServer* photos = nullptr;
};

std::string outcome(const Result<User>& saved) {
  return saved ? "saved" : "failed: " + saved.error().message();
}

// Waits until the saves hold the whole budget, for 10 s at most.
bool budget_taken() {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (photo_budget().available() == 0) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST_F(PhotoBudget, ADownloadThatWaitsForRoomIsAnsweredAsIfItHadNotWaited) {
  const auto executor = runtime::worker_executor();
  // Two saves of the largest photo take the whole budget and hold it while their uploads
  // crawl, far longer than a download may take.
  auto filler = [executor](std::string name) {
    return std::async(std::launch::async, [executor, name] {
      return run_on(executor, save_user(unique_name("filler"), body(name, address("/large"))), 60s);
    });
  };
  auto first = filler("F");
  auto second = filler("G");
  ASSERT_TRUE(budget_taken());
  const std::string id = unique_name("waiter");
  const auto started = std::chrono::steady_clock::now();
  auto waiter = run_on(executor, save_user(id, body("W", address("/small"))), 60s);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(outcome(waiter), "saved");
  EXPECT_TRUE(object(photo_key(id, 1)) == small_photo);
  // It waited longer than its download may take, or the test shows nothing.
  EXPECT_GT(took, small_limits().download.total_timeout);
  ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(outcome(first.get()), "saved");
  EXPECT_EQ(outcome(second.get()), "saved");
  EXPECT_EQ(photo_budget().available(), photo_budget().capacity());
}

TEST_F(PhotoBudget, APhotoAnnouncedOverTheLargestFailsAtItsHeadWithoutWaitingForRoom) {
  auto room = wait(photo_budget().acquire(photo_budget().capacity()));
  auto saved = run_on(runtime::worker_executor(),
                      save_user(unique_name("user"), body("O", address("/oversized"))), 10s);
  EXPECT_EQ(outcome(saved), fmt::format("failed: response body exceeds {} bytes", largest));
}

}  // namespace
}  // namespace corvane::http::user
