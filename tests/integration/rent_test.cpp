/*
 * Sends POST /rent to the machines router, then reads the stores directly to compare each reply
 * with the bindings in both directions and the history rows left behind. The suite shares its
 * stores and one Routes object; tests stay apart through fresh user ids and card serials, not by
 * clearing data. A refusal still has status 200 and differs in the body, while a card serial that
 * cannot be read as a number gives 500.
 */
#include "http/machines/rent.hpp"

#include <gtest/gtest.h>

#include "async_testing.hpp"
#include "binding_fixture.hpp"
#include "http/binding.hpp"
#include "http/machines.hpp"

namespace corvane::testing {
namespace {

// Registered during static initialisation, since environments have to be added before
// RUN_ALL_TESTS; GoogleTest takes ownership of the object.
const auto* const debug_log = ::testing::AddGlobalTestEnvironment(new DebugLog);

// Bodies are compared as whole strings, so key order and spacing count. "take it" is the text
// SetUpTestSuite passes in CVN_MSG_TAKE_YOUR_CARD.
constexpr std::string_view take_your_card = R"({"data":{"message":"take it","proved":true}})";
constexpr std::string_view already_bound = R"({"data":{"message":"请先还卡","proved":false}})";
constexpr std::string_view user_not_found = R"({"data":{"message":"用户不存在","proved":false}})";
constexpr std::string_view not_in_period = R"({"data":{"message":"不在时间范围内","proved":false}})";

class RentCheck : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_stores({{"CVN_MSG_TAKE_YOUR_CARD", "take it"}}, true);
    // Built once the stores and the environment are set up, and released in TearDownTestSuite
    // instead of at static destruction.
    routes_ = std::make_unique<Routes>(http::machines::routes(http::Router()));
  }
  static void TearDownTestSuite() { routes_.reset(); }

  static std::string rent_body(std::string_view user, std::string_view card,
                               std::string_view machine = "M1") {
    // Doubled braces print as one, so the last six close user, data and the whole object. Values
    // are pasted in without JSON escaping and must hold no quotes or backslashes.
    return fmt::format(
        R"({{"flow_id":9,"data":{{"serial":"{}","slot":{{"index":2,"serial":"{}","battery":50}},)"
        R"("user":{{"id":"{}","score":90}}}}}})",
        machine, card, user);
  }
  static HttpResponse rent(std::string_view user, std::string_view card, std::string_view machine = "M1") {
    return routes_->call("POST", "/rent", rent_body(user, card, machine));
  }
  static std::string fresh_card() {
    // Cuts the first character of the unique name and adds 2'000'000 to the number after it: 17
    // would give "2000017". The result is plain decimal text, so it can be compared directly with
    // the stored binding.
    return std::to_string(2'000'000 + std::stoull(unique_name("", ' ').substr(1)));
  }

  static std::unique_ptr<Routes> routes_;
};
std::unique_ptr<Routes> RentCheck::routes_;

TEST_F(RentCheck, BindsTheCardToAKnownUserAndSaysTakeIt) {
  const std::string user = unique_name("renter");
  const std::string card = fresh_card();
  store_user(user, user_named("Renter"));
  const std::int64_t before = runtime::now_ms();

  auto reply = rent(user, card, "M-7");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, take_your_card);
  EXPECT_EQ(stored(redis::names::binding, user), card);
  EXPECT_EQ(stored(redis::names::binding_reverse, card), user);
  auto rows = history_of(user);
  ASSERT_EQ(rows.size(), 1u);
  // The whole record is compared, including fields not named here, which must have their defaults.
  // The timestamp cannot be predicted, so it is copied from the row and checked on its own against
  // `before`.
  EXPECT_EQ(rows[0], (http::record::Record{.kind = "Set",
                                           .mac = std::stoull(card),
                                           .user_id = user,
                                           .user_name = "Renter",
                                           .agent = "Machine",
                                           .agent_id = "M-7",
                                           .ts = rows[0].ts}));
  EXPECT_GE(rows[0].ts, before);

  // Now the user holds a card.
  EXPECT_EQ(rent(user, fresh_card()).body, already_bound);
}

TEST_F(RentCheck, RefusalsWriteNothing) {
  const std::string holder = unique_name("holder");  // no record, only a card
  const std::string unknown = unique_name("unknown");
  const std::string deleted = unique_name("deleted");
  const std::string past = unique_name("past");
  const std::string blank = unique_name("blank");
  // This user has a binding but no record and is still answered as bound, so an existing binding
  // takes precedence over a missing user.
  store(redis::names::binding, holder, "5");
  store(redis::names::binding, blank, "");
  auto tombstone = user_named("");
  tombstone.sha256 = "";
  store_user(deleted, tombstone);
  // The period ended with the year 2000, so this user exists but is outside it at any later time.
  store_user(past, user_named("Past", "* * 2000-01-01~2000-12-31"));
  const struct {
    std::string user;
    std::string_view reply;
  } cases[] = {
      {holder, already_bound},
      {unknown, user_not_found},
      // A binding text that is not a number is no binding.
      {blank, user_not_found},
      // A deleted user is stored as a tombstone, and must not rent.
      {deleted, user_not_found},
      {past, not_in_period},
  };
  for (const auto& c : cases) {
    const std::string card = fresh_card();
    auto reply = rent(c.user, card);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.reply) << c.user;
    EXPECT_EQ(stored(redis::names::binding_reverse, card), std::nullopt) << c.user;
    EXPECT_TRUE(history_of(c.user).empty()) << c.user;
  }
  // Not checked for every case in the loop, because holder and blank were given a binding entry by
  // the test itself.
  EXPECT_EQ(stored(redis::names::binding, deleted), std::nullopt);
}

TEST_F(RentCheck, TimePeriodsThatAdmitNowPass) {
  for (std::optional<std::string> cron :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("* * *"),
        std::optional<std::string>("@hourly;* * * * * *")}) {
    // A passing rent binds its user, so reusing one would turn the next case into already_bound.
    const std::string user = unique_name("timely");
    store_user(user, user_named("Timely", cron));
    EXPECT_EQ(rent(user, fresh_card()).body, take_your_card) << cron.value_or("(none)");
  }
}

TEST_F(RentCheck, ACardSerialThatIsNoNumberAnswers500) {
  const std::string user = unique_name("serial");
  store_user(user, user_named("Serial"));
  // The last serial is 2^64, one more than an unsigned 64-bit integer can hold. One user serves
  // all three cases because a failed rent leaves no binding.
  for (auto [card, kind] : {std::pair{"abc", "invalid digit"}, std::pair{"", "empty text"},
                            std::pair{"18446744073709551616", "value too large"}}) {
    StdoutCapture capture;
    auto reply = rent(user, card);
    const std::string log = capture.log_without_times();
    EXPECT_EQ(reply.status, 500u) << card;
    EXPECT_EQ(reply.body, "");
    EXPECT_NE(log.find(fmt::format("ERROR corvane::http::machines: integer read error: {}\n", kind)),
              std::string::npos)
        << log;
    // The first and last match coincide only if there is a single ERROR; the check above has
    // already ruled out none.
    EXPECT_EQ(log.find("ERROR"), log.rfind("ERROR")) << log;
    EXPECT_EQ(stored(redis::names::binding, user), std::nullopt);
  }
}

TEST_F(RentCheck, ACardOfAnotherUserStaysTheirsYetTheAnswerIsYes) {
  const std::string owner = unique_name("owner");
  const std::string other = unique_name("other");
  const std::string card = fresh_card();
  store_user(owner, user_named("Owner"));
  store_user(other, user_named("Other"));
  ASSERT_EQ(rent(owner, card).body, take_your_card);
  // The reply is the same as for a successful rent, so it does not show who holds the card; the
  // stores do.
  EXPECT_EQ(rent(other, card).body, take_your_card);
  EXPECT_EQ(stored(redis::names::binding_reverse, card), owner);
  EXPECT_EQ(stored(redis::names::binding, other), std::nullopt);
  EXPECT_TRUE(history_of(other).empty());
}

// A machine's rent check and an operator's bind of one card, side by side: one holds it.
TEST_F(RentCheck, ARentAndAnOperatorBindOfOneCardLeaveOneHolder) {
  Routes operators(http::binding::routes(http::Router()));
  // Which request gets the card first is left to timing, so the race is repeated with new users
  // and a new card each round.
  for (int round = 0; round < 40; ++round) {
    const std::string renter = unique_name("renter");
    const std::string chosen = unique_name("chosen");
    const std::string card = fresh_card();
    store_user(renter, user_named("Renter"));
    store_user(chosen, user_named("Chosen"));
    // Both connections are opened first and both requests sent before either reply is read, so
    // that the two can overlap in the servers.
    HttpClient machine = routes_->connect();
    HttpClient op = operators.connect();
    machine.send_request("POST", "/rent", Routes::headers(), rent_body(renter, card));
    op.send_request(
        "PUT", "/bindings", Routes::headers(),
        fmt::format(R"({{"agent":"User","agent_id":"op","bindings":{{"{}":{}}}}})", chosen, card));
    auto rented = Routes::checked(machine.read_response(), "POST", "/rent");
    auto bound = Routes::checked(op.read_response(), "PUT", "/bindings");
    ASSERT_EQ(rented.body, take_your_card);
    auto holder = stored(redis::names::binding_reverse, card);
    // An empty optional equals neither name, so passing this also guarantees that *holder below
    // has a value.
    ASSERT_TRUE(holder == renter || holder == chosen);
    const std::string& loser = *holder == renter ? chosen : renter;
    EXPECT_EQ(stored(redis::names::binding, *holder), card);
    EXPECT_EQ(stored(redis::names::binding, loser), std::nullopt);
    // Unlike the rent reply, the operator's reply must tell the outcome: "Ok" appears exactly when
    // the chosen user holds the card.
    EXPECT_EQ(bound.body.find("\"Ok\"") != std::string::npos, *holder == chosen) << bound.body;
  }
}

}  // namespace
}  // namespace corvane::testing
