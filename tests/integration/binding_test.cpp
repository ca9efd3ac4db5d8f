/*
 * Drives the binding routes over HTTP and checks each change in the places where it shows: the
 * reply, the two Redis hashes (user to card and card to user), the published notices and the
 * history rows in ClickHouse. Some tests write the hashes directly to set up states such as a card
 * entry without its user entry, or call the binding functions where the request helpers cannot
 * express the case. The last two tests run changes side by side, to check that a card has one
 * holder and that history times follow the order of the changes.
 */
#include "http/binding.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "binding_fixture.hpp"
#include "http/router.hpp"

namespace corvane::testing {
namespace {

using http::record::Record;

// One server serves the whole suite, which is why routes_ is static: it is built before the first
// test and released after the last, while the fixture object itself is new for each test.
class Bindings : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    start_stores({}, true);
    routes_ = std::make_unique<Routes>(http::binding::routes(http::Router()));
  }
  static void TearDownTestSuite() { routes_.reset(); }

  // Fresh ids for every test: the stores are shared by the whole program.
  std::string user_id(std::string_view name) { return unique_name(name); }
  // The added million keeps these macs clear of the small ones written out in the tests, such as 7
  // and 12.
  std::uint64_t fresh_mac() { return 1'000'000 + std::stoull(unique_name("", ' ').substr(1)); }

  // `bindings` goes into the body as raw JSON, so it must be a complete object: {"u":5} gives
  // {"agent":"User","agent_id":"operator","bindings":{"u":5}}.
  HttpResponse put(std::string bindings, std::string agent = "User", std::string agent_id = "operator") {
    return routes_->call(
        "PUT", "/bindings",
        fmt::format(R"({{"agent":"{}","agent_id":"{}","bindings":{}}})", agent, agent_id, bindings));
  }
  // `macs` is a raw JSON array. The agent_id "op" differs from the default of put, so a row shows
  // which request wrote it.
  HttpResponse del(std::string macs) {
    return routes_->call("DELETE", "/bindings",
                         fmt::format(R"({{"agent":"User","agent_id":"op","macs":{}}})", macs));
  }

  static std::unique_ptr<Routes> routes_;
};
std::unique_ptr<Routes> Bindings::routes_;

// `from` and `to` are read around the request on the same clock the server uses, as it runs in
// this process. Both ends are allowed, since a request can start and finish within one
// millisecond.
void expect_row(const Record& row, std::string_view kind, std::uint64_t mac, std::string_view user_id,
                std::string_view user_name, std::string_view agent, std::string_view agent_id,
                std::int64_t from, std::int64_t to) {
  EXPECT_EQ(row.kind, kind);
  EXPECT_EQ(row.mac, mac);
  EXPECT_EQ(row.user_id, user_id);
  EXPECT_EQ(row.user_name, user_name);
  EXPECT_EQ(row.agent, agent);
  EXPECT_EQ(row.agent_id, agent_id);
  EXPECT_GE(row.ts, from);
  EXPECT_LE(row.ts, to);
}

TEST_F(Bindings, PutBindsKnownUsersAndLeavesOneSetRow) {
  const std::string alice = user_id("alice");
  // Never stored as a user, so its part of the request fails while alice's part goes through.
  const std::string ghost = user_id("ghost");
  const std::uint64_t mac = fresh_mac();
  store_user(alice, user_named("Alice"));
  Notices notices;
  const std::int64_t before = runtime::now_ms();

  auto reply = put(fmt::format(R"({{"{}":{},"{}":7}})", alice, mac, ghost));
  const std::int64_t after = runtime::now_ms();

  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("content-type"), "application/json");
  auto results = json::read<json::Map<std::string>>(reply.body);
  ASSERT_TRUE(results) << reply.body;
  // One unknown user does not fail the request: the status stays 200 and each user gets a result.
  EXPECT_EQ(*results, (json::Map<std::string>{{alice, "Ok"}, {ghost, "NotFound"}}));
  EXPECT_EQ(stored(redis::names::binding, alice), std::to_string(mac));
  EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(mac)), alice);
  EXPECT_EQ(stored(redis::names::binding, ghost), std::nullopt);
  // Exactly one notice, holding only the pairs that changed; ghost is not in it.
  EXPECT_EQ(notices.of_type("bindings_updated"),
            std::vector<std::string>{fmt::format(R"({{"{}":{}}})", alice, mac)});
  auto rows = history_of(alice);
  ASSERT_EQ(rows.size(), 1u);
  expect_row(rows[0], "Set", mac, alice, "Alice", "User", "operator", before, after);
  EXPECT_TRUE(history_of(ghost).empty());
}

TEST_F(Bindings, HeldUsersAndUsedCardsChangeNothing) {
  const std::string alice = user_id("alice");
  const std::string bob = user_id("bob");
  const std::uint64_t mac = fresh_mac();
  const std::uint64_t other = fresh_mac();
  store_user(alice, user_named("Alice"));
  store_user(bob, user_named("Bob"));
  ASSERT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, mac)).body, fmt::format(R"({{"{}":"Ok"}})", alice));
  // A reverse entry naming the user alone also makes the card used.
  store(redis::names::binding_reverse, std::to_string(other), bob);
  // Subscribed after the first bind, so the notice of that bind is not counted and the check for
  // no notices below holds.
  Notices notices;

  EXPECT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, mac)).body,
            fmt::format(R"({{"{}":"AlreadyBound"}})", alice));
  // Both refusals apply here, as alice has a card and the other card is used; the user's own
  // binding decides the answer.
  EXPECT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, other)).body,
            fmt::format(R"({{"{}":"AlreadyBound"}})", alice));
  EXPECT_EQ(put(fmt::format(R"({{"{}":{}}})", bob, mac)).body, fmt::format(R"({{"{}":"CardUsed"}})", bob));
  // The reverse entry names bob himself, and the card still counts as used.
  EXPECT_EQ(put(fmt::format(R"({{"{}":{}}})", bob, other)).body, fmt::format(R"({{"{}":"CardUsed"}})", bob));

  EXPECT_EQ(stored(redis::names::binding, alice), std::to_string(mac));
  EXPECT_EQ(stored(redis::names::binding, bob), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(mac)), alice);
  EXPECT_TRUE(notices.of_type("bindings_updated").empty());
  // The single row is from the bind at the start; refused changes write none.
  EXPECT_EQ(history_of(alice).size(), 1u);
  EXPECT_TRUE(history_of(bob).empty());
}

TEST_F(Bindings, MacZeroUnbindsWithARowOfItsOwnTime) {
  const std::string alice = user_id("alice");
  const std::uint64_t mac = fresh_mac();
  store_user(alice, user_named("Alice"));
  ASSERT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, mac)).status, 200u);
  Notices notices;
  // Taken after the bind, so the range checked below belongs to the unbind alone.
  const std::int64_t before = runtime::now_ms();

  EXPECT_EQ(put(fmt::format(R"({{"{}":0}})", alice), "Admin", "a-1").body,
            fmt::format(R"({{"{}":"Ok"}})", alice));
  const std::int64_t after = runtime::now_ms();
  // The second unbind finds nothing to remove. It must write neither a row nor a notice, which the
  // counts below confirm.
  EXPECT_EQ(put(fmt::format(R"({{"{}":0}})", alice)).body, fmt::format(R"({{"{}":"NotBound"}})", alice));

  EXPECT_EQ(stored(redis::names::binding, alice), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(mac)), std::nullopt);
  EXPECT_EQ(notices.of_type("bindings_updated"),
            std::vector<std::string>{fmt::format(R"({{"{}":0}})", alice)});
  auto rows = history_of(alice);
  ASSERT_EQ(rows.size(), 2u);
  // The row names the card that was released, not the 0 from the request, and the agent who
  // unbound it, not the one who bound it.
  expect_row(rows[1], "Del", mac, alice, "Alice", "Admin", "a-1", before, after);

  // The time given with the mac 0 is not the row's.
  ASSERT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, mac)).status, 200u);
  // If the given time 5 were used, this row would sort first in the history, and rows[3] would be
  // the second "Set" instead of a "Del".
  auto unbound = on_worker(http::binding::bind_card(5, alice, 0, "Alice", "Machine", "M1"));
  ASSERT_TRUE(unbound);
  EXPECT_EQ(*unbound, http::binding::BindingResult::Ok);
  rows = history_of(alice);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].kind, "Del");
  EXPECT_GE(rows[3].ts, after);
}

TEST_F(Bindings, StoredValuesCountOnlyAsNumbers) {
  const std::string letters = user_id("letters");
  store_user(letters, user_named("L"));
  store(redis::names::binding, letters, "abc");
  // Unbinding needs the old card number, and "abc" gives none, so the change is refused and the
  // value stays. A plain read treats the same value as no binding.
  EXPECT_EQ(put(fmt::format(R"({{"{}":0}})", letters)).body,
            fmt::format(R"({{"{}":"InternalError"}})", letters));
  EXPECT_EQ(stored(redis::names::binding, letters), "abc");
  EXPECT_EQ(on_worker(http::binding::get_binding(letters)).value(), std::nullopt);

  // Written straight into the hash, since a bind stores only plain decimal numbers. The last value
  // is 2^64, one more than a 64-bit unsigned number can hold.
  const std::vector<std::pair<std::string, std::string>> values = {
      {user_id("plain"), "12"}, {user_id("plus"), "+12"},     {user_id("minus"), "-1"},
      {user_id("empty"), ""},   {user_id("fraction"), "1.5"}, {user_id("large"), "18446744073709551616"}};
  for (const auto& [id, value] : values) store(redis::names::binding, id, value);
  auto listed = routes_->call("GET", "/bindings");
  ASSERT_EQ(listed.status, 200u);
  auto bindings = json::read<json::Map<std::uint64_t>>(listed.body);
  ASSERT_TRUE(bindings) << listed.body;
  EXPECT_EQ(bindings->at(values[0].first), 12u);
  EXPECT_EQ(bindings->at(values[1].first), 12u);
  // Starts at 2 because the first two values, "12" and "+12", both read as 12; the others are left
  // out of the list without failing it.
  for (std::size_t i = 2; i < values.size(); ++i)
    EXPECT_FALSE(bindings->contains(values[i].first)) << values[i].second;
  EXPECT_FALSE(bindings->contains(letters));
  EXPECT_EQ(on_worker(http::binding::get_binding(values[1].first)).value(), 12u);
}

TEST_F(Bindings, DeleteUnbindsEachCardOnceAndKeepsCardsOfMissingUsers) {
  const std::string alice = user_id("alice");
  const std::string missing = user_id("missing");
  const std::uint64_t mac = fresh_mac();
  const std::uint64_t orphan = fresh_mac();
  store_user(alice, user_named("Alice"));
  ASSERT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, mac)).status, 200u);
  // Both hashes agree on this binding, but the user has no record of its own.
  store(redis::names::binding, missing, std::to_string(orphan));
  store(redis::names::binding_reverse, std::to_string(orphan), missing);

  // Four macs: alice's card twice, a card nobody holds and the card of the missing user. Only the
  // first has an effect, so alice is named once.
  auto reply = del(fmt::format("[{0},{0},{1},{2}]", mac, fresh_mac(), orphan));
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  EXPECT_EQ(reply.body, fmt::format(R"(["{}"])", alice));
  EXPECT_EQ(stored(redis::names::binding, alice), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(mac)), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(orphan)), missing);
  auto rows = history_of(alice);
  // The "Set" of the bind and one "Del", although the card was sent twice.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].kind, "Del");
  EXPECT_EQ(rows[1].agent_id, "op");
  EXPECT_TRUE(history_of(missing).empty());

  // A mac as stored is matched byte for byte.
  ASSERT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, mac)).status, 200u);
  // Called directly because del sends macs as JSON numbers, which cannot carry a plus sign. The
  // signed text finds no entry, though "+12" as a stored binding reads as 12.
  EXPECT_EQ(
      on_worker(http::binding::unbind_card_by_mac(std::nullopt, "Machine", "M1", "+" + std::to_string(mac)))
          .value(),
      std::vector<std::string>());
  EXPECT_EQ(stored(redis::names::binding, alice), std::to_string(mac));
}

TEST_F(Bindings, EmptyBodiesAndOtherMethods) {
  EXPECT_EQ(put("{}").body, "{}");
  EXPECT_EQ(del("[]").body, "[]");
  EXPECT_EQ(routes_->call("POST", "/bindings", "{}").status, 405u);
  // Macs are unsigned, so a negative one fails while the body is read, before any binding is
  // looked at.
  EXPECT_EQ(put(R"({"u":-1})").status, 422u);
  // Routes::call adds the authorization header to each request, so the request without a token
  // needs a client of its own.
  HttpClient client = routes_->connect();
  auto unauthorised = Routes::checked(client.request("GET", "/bindings"), "GET", "/bindings");
  EXPECT_EQ(unauthorised.status, 401u);
  EXPECT_EQ(unauthorised.body, "");
}

// Two connections bind one card to two users at once, many times over: each time exactly one
// of them holds it.
TEST_F(Bindings, OneCardGoesToOneOfTwoConcurrentBinds) {
  for (int round = 0; round < 40; ++round) {
    const std::string first = user_id("first");
    const std::string second = user_id("second");
    const std::uint64_t mac = fresh_mac();
    store_user(first, user_named("First"));
    store_user(second, user_named("Second"));
    // Each request has its own connection and both are sent before either reply is read;
    // Routes::call would wait for the first reply and the binds would never overlap.
    HttpClient a = routes_->connect();
    HttpClient b = routes_->connect();
    const std::string body_a =
        fmt::format(R"({{"agent":"User","agent_id":"a","bindings":{{"{}":{}}}}})", first, mac);
    const std::string body_b =
        fmt::format(R"({{"agent":"User","agent_id":"b","bindings":{{"{}":{}}}}})", second, mac);
    a.send_request("PUT", "/bindings", Routes::headers(), body_a);
    b.send_request("PUT", "/bindings", Routes::headers(), body_b);
    auto reply_a = Routes::checked(a.read_response(), "PUT", "/bindings");
    auto reply_b = Routes::checked(b.read_response(), "PUT", "/bindings");
    const bool first_won = reply_a.body.find("\"Ok\"") != std::string::npos;
    const bool second_won = reply_b.body.find("\"Ok\"") != std::string::npos;
    // Fails both when the two binds succeed and when neither does.
    ASSERT_NE(first_won, second_won) << reply_a.body << " " << reply_b.body;
    const std::string& winner = first_won ? first : second;
    const std::string& loser = first_won ? second : first;
    EXPECT_NE((first_won ? reply_b : reply_a).body.find("\"CardUsed\""), std::string::npos);
    EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(mac)), winner);
    EXPECT_EQ(stored(redis::names::binding, winner), std::to_string(mac));
    // The loser must not keep half a binding, with a user entry for a card whose reverse entry
    // names the winner.
    EXPECT_EQ(stored(redis::names::binding, loser), std::nullopt);
  }
}

// A change is made and its lock let go, but its history row waits, as it would on a thread
// that is slow to go on; the opposite change of the card runs meanwhile and writes its row.
// The held row still carries a time no later than the other's, so the history read in time
// order ends as the store does.
TEST_F(Bindings, HistoryRowsKeepTheOrderOfTheChangesWhateverTheOrderOfTheirInserts) {
  struct Case {
    const char* held;  // the kind of the change whose row waits
    bool bound_before;
  };
  // The card starts free when the "Set" is held and bound when the "Del" is held, so the held
  // change always has something to do.
  for (const Case& c : {Case{"Set", false}, Case{"Del", true}}) {
    SCOPED_TRACE(c.held);
    const std::string alice = user_id("alice");
    const std::uint64_t mac = fresh_mac();
    store_user(alice, user_named("Alice"));
    if (c.bound_before) {
      ASSERT_EQ(put(fmt::format(R"({{"{}":{}}})", alice, mac)).status, 200u);
    }
    auto bind = [&] { return put(fmt::format(R"({{"{}":{}}})", alice, mac)).body; };
    auto unbind = [&] { return del(fmt::format("[{}]", mac)).body; };
    const bool bind_held = std::string_view(c.held) == "Set";
    const std::string bound_reply = fmt::format(R"({{"{}":"Ok"}})", alice);
    const std::string unbound_reply = fmt::format(R"(["{}"])", alice);

    std::future<std::string> held;  // declared first: the seam lets go before the reply is awaited
    SeamStop rows(http::binding::history_row_seam, 1);
    held = std::async(std::launch::async, [&] { return bind_held ? bind() : unbind(); });
    // The opposite change may start only now; any earlier it could run before the held one and
    // find nothing to reverse.
    ASSERT_TRUE(rows.reached(1));
    // This reply also shows that the held change is already stored and its lock is free, or the
    // opposite change would be refused or never return.
    EXPECT_EQ(bind_held ? unbind() : bind(), bind_held ? unbound_reply : bound_reply);
    // The held row goes on in a later millisecond than the other's, so a time taken only now
    // would come after it.
    const std::int64_t other_by = runtime::now_ms();
    while (runtime::now_ms() <= other_by) std::this_thread::sleep_for(100us);
    // Say the other row has time 1000 and the loop ended at 1003: a time taken at the insert would
    // be 1003 and fail the check below, while one taken with the change is at most 1000.
    rows.let_go();
    EXPECT_EQ(held.get(), bind_held ? bound_reply : unbound_reply);

    auto history = history_of(alice);
    // The bind made beforehand adds a third row in the "Del" case.
    ASSERT_EQ(history.size(), c.bound_before ? 3u : 2u);
    auto row_of = [&](std::string_view kind, std::size_t nth) -> const Record& {
      for (const Record& row : history) {
        // The counter goes down only on rows of the wanted kind, as the kind is compared first;
        // nth 1 skips one match and returns the second.
        if (row.kind == kind && nth-- == 0) return row;
      }
      throw std::runtime_error("no such row");
    };
    const Record& held_row = row_of(c.held, 0);
    // With a bind beforehand, the first "Set" belongs to that bind and the second to the opposite
    // change.
    const Record& other_row = row_of(bind_held ? "Del" : "Set", c.bound_before ? 1 : 0);
    // Equal times are allowed, since both changes can fall in the same millisecond.
    EXPECT_LE(held_row.ts, other_row.ts);
  }
}

}  // namespace
}  // namespace corvane::testing
