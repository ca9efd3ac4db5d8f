#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "binding_fixture.hpp"
#include "http/card.hpp"
#include "http/machines.hpp"

// DELETE /cards beside the other writers of a card: the operator routes and a machine's Return
// report, served in this process against the test Redis.
namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

class CardDeletes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_stores({}, false);
    routes_ = std::make_unique<Routes>(http::card::routes(http::machines::routes(http::Router())));
  }
  static void TearDownTestSuite() { routes_.reset(); }

  static std::uint64_t fresh_mac() { return 5'000'000 + std::stoull(unique_name("", ' ').substr(1)); }

  static HttpResponse put_card(std::uint64_t mac) {
    return routes_->call("PUT", "/cards",
                         fmt::format(R"([{{"group":"c1","mac":{},"extra":{{"shelf":3}}}}])", mac));
  }
  static HttpResponse delete_cards(std::string macs) { return routes_->call("DELETE", "/cards", macs); }
  static HttpResponse report_return(std::uint64_t mac) {
    return routes_->call(
        "POST", "/",
        fmt::format(
            R"({{"flow_id":1,"data_type":"Return","data":{{"serial":"{}","slot":{{"index":0,"serial":"{}","battery":40}}}}}})",
            unique_name("M"), mac));
  }

  static std::unique_ptr<Routes> routes_;
};
std::unique_ptr<Routes> CardDeletes::routes_;

// Whether `reply` has ended or the seam has been reached, within ten seconds.
bool ended_or_reached(std::future<HttpResponse>& reply, SeamStop& seam) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reply.wait_for(0s) == std::future_status::ready || seam.reached(1, 5ms)) return true;
  }
  return false;
}

// The report has read the card and not yet written it back when the delete comes. Without the
// card's lock the delete lands in between, answers 204, and the report's write brings back the
// record it deleted; with it the delete waits for that write and removes what it left.
TEST_F(CardDeletes, ADeleteBesideAReportOfTheCardIsNeverUndone) {
  const std::uint64_t mac = fresh_mac();
  ASSERT_EQ(put_card(mac).status, 200u);
  // Declared first so that the seams let go before anything waits for the replies.
  std::future<HttpResponse> returned;
  std::future<HttpResponse> deleted;
  SeamStop report_write(http::card::report_write_seam, 1);
  returned = std::async(std::launch::async, [mac] { return report_return(mac); });
  ASSERT_TRUE(report_write.reached(1));

  SeamStop locking(http::card::card_lock_seam, 0);
  deleted = std::async(std::launch::async, [mac] { return delete_cards(fmt::format("[{}]", mac)); });
  ASSERT_TRUE(ended_or_reached(deleted, locking));
  report_write.let_go();

  EXPECT_EQ(deleted.get().status, 204u);
  EXPECT_EQ(returned.get().status, 200u);
  EXPECT_EQ(stored(redis::names::card, std::to_string(mac)), std::nullopt);
}

// A card named twice is locked once, so the delete does not wait on itself.
TEST_F(CardDeletes, ADeleteNamingACardTwiceRemovesEveryCardNamed) {
  const std::uint64_t first = fresh_mac();
  const std::uint64_t second = fresh_mac();
  ASSERT_EQ(put_card(first).status, 200u);
  ASSERT_EQ(put_card(second).status, 200u);
  auto deleted = std::async(std::launch::async,
                            [&] { return delete_cards(fmt::format("[{1},{0},{1}]", first, second)); });
  ASSERT_EQ(deleted.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(deleted.get().status, 204u);
  EXPECT_EQ(stored(redis::names::card, std::to_string(first)), std::nullopt);
  EXPECT_EQ(stored(redis::names::card, std::to_string(second)), std::nullopt);
}

}  // namespace
}  // namespace corvane::testing
