/*
 * Posts Return, OfflineRecords and Users reports to the machine routes and checks their effect on
 * bindings, history, users, slots and pushed messages. Each test stores users and machines under
 * unique names, binds cards through the binding code, and then sends one or more reports. Where
 * messages matter, a Pushes object is created after that preparation and before the report. The
 * routes are built once for the suite and shared by its tests.
 */
#include <gtest/gtest.h>

#include "binding_fixture.hpp"
#include "http/binding.hpp"
#include "http/machines.hpp"
#include "http/sse.hpp"
#include "http/user/store.hpp"

// The reports that change bindings and users, posted to POST / as a machine posts them.
namespace corvane::testing {
namespace {

using http::user::User;

// The machine messages pushed while it lives.
class Pushes {
 public:
  Pushes() : subscription_(http::sse::sender().subscribe(test_loop().get_executor())) {}

  // "<data_type> <data>" of every message pushed so far and not taken yet.
  std::vector<std::string> take() {
    // Each event is parsed back from its envelope and the flow id is left out, so tests can
    // compare texts without knowing the number. The type is written as JSON and keeps its quotes,
    // as in "Message" {...}. Events that do not parse record a failure and are skipped.
    std::vector<std::string> texts;
    for (const std::string& event : take_events(subscription_)) {
      auto body = json::read<http::structs::FlowIdBody>(event_data(event));
      EXPECT_TRUE(body) << event;
      if (body) texts.push_back(json::write(body->data_type) + " " + json::write(body->data));
    }
    return texts;
  }

 private:
  http::sse::MachineChannel::Subscription subscription_;
};

// Calls the routes through a Routes object and reaches the stores with helper functions. Tests
// keep apart by unique names instead of clearing the stores after each one.
class MachineReturns : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The stores are started before the routes that work on them are built.
    start_stores({}, true);
    routes_ = std::make_unique<Routes>(http::machines::routes(http::Router()));
  }
  static void TearDownTestSuite() { routes_.reset(); }

  static HttpResponse report(std::string_view type, std::string_view data) {
    // Doubled braces are literal ones in the format string; the data is inserted as raw JSON.
    return routes_->call("POST", "/",
                         fmt::format(R"({{"flow_id":1,"data_type":"{}","data":{}}})", type, data));
  }
  // Drops the first character of a unique name and adds the number that follows to 3,000,000, so a
  // rest of 12 gives 3000012. Each call gives another card, which keeps bindings of different
  // tests apart.
  static std::uint64_t fresh_mac() { return 3'000'000 + std::stoull(unique_name("", ' ').substr(1)); }
  static void bind(const std::string& user, std::uint64_t mac) {
    auto bound = on_worker(http::binding::bind_card(std::nullopt, user, mac, "Name", "User", "op"));
    // A failed ASSERT leaves only this helper; the calling test goes on with the card unbound.
    ASSERT_TRUE(bound && *bound == http::binding::BindingResult::Ok);
  }
  // Gives nothing both for a user that is not stored and for one that does not parse, but only the
  // second records a failure. Callers that dereference the result rely on the user being there.
  static std::optional<User> stored_user(const std::string& id) {
    auto text = stored(redis::names::user, id);
    if (!text) return std::nullopt;
    auto user = json::read<User>(*text);
    EXPECT_TRUE(user) << *text;
    return user ? std::optional<User>(std::move(*user)) : std::nullopt;
  }

  static std::unique_ptr<Routes> routes_;
};
std::unique_ptr<Routes> MachineReturns::routes_;

// Follows one returned card through everything it touches: the binding in both directions, the
// message to the user, the machine's slot, the history and the card record.
TEST_F(MachineReturns, ReturnUnbindsTellsTheUserAndPutsTheCardInItsSlot) {
  const std::string serial = unique_name("M");
  const std::string user = unique_name("returner");
  const std::uint64_t mac = fresh_mac();
  store_user(user, user_named("Returner"));
  bind(user, mac);
  store(redis::names::machine, serial,
        fmt::format(
            R"({{"name":"N","serial":"{}","model":"X","slots":{{"3":"Idle","4":"Error"}},"timestamp":1,)"
            R"("position":null}})",
            serial));
  // Created after the binding, so that only messages caused by the report are collected.
  Pushes pushes;
  const std::int64_t before = runtime::now_ms();

  auto reply = report(
      "Return",
      fmt::format(R"({{"serial":"{}","slot":{{"index":3,"serial":"{}","battery":61}}}})", serial, mac));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // A binding is stored twice, by user and by card, and the return must remove both entries.
  EXPECT_EQ(stored(redis::names::binding, user), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(mac)), std::nullopt);
  EXPECT_EQ(pushes.take(),
            std::vector<std::string>{fmt::format(
                R"("Message" {{"color":3427577680,"machine":"{}","message":"还卡成功","user_id":"{}"}})",
                serial, user)});
  auto machine = json::read<http::structs::MachineData>(stored(redis::names::machine, serial).value_or(""));
  ASSERT_TRUE(machine);
  EXPECT_GE(machine->timestamp, before);
  // Slot 3 goes from Idle to the returned card with its battery, while slot 4 keeps its Error.
  EXPECT_EQ(json::write(machine->slots),
            fmt::format(R"({{"3":{{"serial":"{}","battery":61}},"4":"Error"}})", mac));
  auto rows = history_of(user);
  // The first row comes from the binding made above and the second from the return, which names
  // the machine's serial as its agent.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].kind, "Del");
  EXPECT_EQ(rows[1].agent, "Machine");
  EXPECT_EQ(rows[1].agent_id, serial);
  EXPECT_EQ(rows[1].user_name, "Returner");
  // The battery reached the card record.
  EXPECT_NE(stored(redis::names::card, std::to_string(mac)).value_or("").find(R"("battery":61)"),
            std::string::npos);
}

TEST_F(MachineReturns, ReturnOfAFreeCardOrToAnUnknownMachineSendsNoMessage) {
  const std::string serial = unique_name("M");
  store(redis::names::machine, serial,
        fmt::format(R"({{"name":"N","serial":"{}","model":"X","slots":{{}},"timestamp":1,"position":null}})",
                    serial));
  // Lives through both reports, so the count at the end covers the free card as well as the bound
  // one.
  Pushes pushes;
  const std::uint64_t mac = fresh_mac();
  EXPECT_EQ(
      report("Return",
             fmt::format(R"({{"serial":"{}","slot":{{"index":0,"serial":"{}","battery":5}}}})", serial, mac))
          .status,
      200u);
  // The card was bound to nobody, yet it still appears in slot 0 of the machine.
  EXPECT_NE(
      stored(redis::names::machine, serial).value_or("").find(fmt::format(R"("0":{{"serial":"{}")", mac)),
      std::string::npos);

  const std::string unknown = unique_name("M");
  const std::string user = unique_name("returner");
  const std::uint64_t bound = fresh_mac();
  store_user(user, user_named("Returner"));
  bind(user, bound);
  EXPECT_EQ(
      report("Return", fmt::format(R"({{"serial":"{}","slot":{{"index":0,"serial":"{}","battery":5}}}})",
                                   unknown, bound))
          .status,
      200u);
  // The unknown machine gets no record, but the card's binding is removed all the same.
  EXPECT_EQ(stored(redis::names::machine, unknown), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding, user), std::nullopt);
  EXPECT_EQ(pushes.take().size(), 1u);  // the message for the bound card only
}

// Sends records made at 1000 to 1003 in one report, then a second report that fails halfway.
TEST_F(MachineReturns, OfflineRecordsApplyInOrderWithTheirOwnTimes) {
  const std::string serial = unique_name("M");
  const std::string known = unique_name("known");
  const std::string deleted = unique_name("deleted");
  const std::string unknown = unique_name("unknown");
  const std::string holder = unique_name("holder");
  const std::uint64_t held = fresh_mac();
  const std::uint64_t free_card = fresh_mac();
  const std::uint64_t other = fresh_mac();
  store_user(known, user_named("Known"));
  store_user(holder, user_named("Holder"));
  // A user record with empty name and sha256 takes the place of a deleted user; a rent in its name
  // must not bind a card.
  auto tombstone = user_named("");
  tombstone.sha256 = "";
  store_user(deleted, tombstone);
  bind(holder, held);

  // The first record unbinds the held card, although its user_id "x" is not the holder: the card
  // alone decides. The next two name an unknown and a deleted user and bind nothing. The fourth
  // binds the free card to the known user.
  auto reply = report("OfflineRecords",
                      fmt::format(R"({{"serial":"{}","records":[)"
                                  R"({{"action":"Rent","user_id":"x","card":"{}","timestamp":1000}},)"
                                  R"({{"action":"rent","user_id":"{}","card":"{}","timestamp":1001}},)"
                                  R"({{"action":"rent","user_id":"{}","card":"{}","timestamp":1002}},)"
                                  R"({{"action":"rent","user_id":"{}","card":"{}","timestamp":1003}}]}})",
                                  serial, held, unknown, other, deleted, other, known, free_card));
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // "Rent" is not "rent": it unbinds.
  EXPECT_EQ(stored(redis::names::binding, holder), std::nullopt);
  // Neither of the two skipped rents may leave the card bound, not even in the reverse entry.
  EXPECT_EQ(stored(redis::names::binding_reverse, std::to_string(other)), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding, deleted), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding, known), std::to_string(free_card));
  auto rows = history_of(known);
  ASSERT_EQ(rows.size(), 1u);
  // The time is the record's own 1003, not the time of the report, and the user's name is taken
  // from the stored user.
  EXPECT_EQ(rows[0], (http::record::Record{.kind = "Set",
                                           .mac = free_card,
                                           .user_id = known,
                                           .user_name = "Known",
                                           .agent = "Machine",
                                           .agent_id = serial,
                                           .ts = 1003}));
  auto holder_rows = history_of(holder);  // by time: the unbind at 1000 comes first
  ASSERT_EQ(holder_rows.size(), 2u);
  EXPECT_EQ(holder_rows[0].kind, "Del");
  EXPECT_EQ(holder_rows[0].ts, 1000);

  // A rent record whose card is no number stops the report; what came before stays done.
  const std::string later = unique_name("later");
  store_user(later, user_named("Later"));
  // The first record frees the card that the report above bound. The second has the card "4a",
  // which is refused although it begins with a digit. The third is never reached, so its user
  // stays without a binding.
  reply = report("OfflineRecords",
                 fmt::format(R"({{"serial":"{}","records":[)"
                             R"({{"action":"return","user_id":"","card":"{}","timestamp":1}},)"
                             R"({{"action":"rent","user_id":"{}","card":"4a","timestamp":2}},)"
                             R"({{"action":"rent","user_id":"{}","card":"{}","timestamp":3}}]}})",
                             serial, free_card, known, later, fresh_mac()));
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(stored(redis::names::binding, known), std::nullopt);
  EXPECT_EQ(stored(redis::names::binding, later), std::nullopt);
}

// One report covers six users: same hash, equal time, newer report, newer report with an empty
// name, unknown user, and unknown user with an empty hash.
TEST_F(MachineReturns, UsersReportsLetTheNewerSideWin) {
  const std::string same = unique_name("same");
  const std::string older = unique_name("older");
  const std::string newer = unique_name("newer");
  const std::string emptied = unique_name("emptied");
  const std::string fresh = unique_name("fresh");
  const std::string gone = unique_name("gone");
  // Sets a name and group that no report contains, so a later check can tell stored fields from
  // reported ones.
  auto stored_as = [](std::string sha, std::int64_t timestamp) {
    User user = user_named("Stored");
    user.group = "stored-group";
    user.sha256 = std::move(sha);
    user.timestamp = timestamp;
    return user;
  };
  store_user(same, stored_as("s1", 10));
  store_user(older, stored_as("s2", 50));
  store_user(newer, stored_as("s3", 10));
  store_user(emptied, stored_as("s4", 10));
  auto user_text = [](std::string_view name, std::string_view sha, std::int64_t timestamp,
                      std::string_view photo = "") {
    return fmt::format(R"({{"name":"{}","card":"","photo1":"{}","photo2":"","photo3":"","timestamp":{},)"
                       R"("sha256":"{}"}})",
                       name, photo, timestamp, sha);
  };
  Pushes pushes;
  // With equal hashes the later time 99 changes nothing. A tie at 50 leaves the stored side in
  // place, while 11 against 10 lets the report win.
  auto reply = report(
      "Users", fmt::format(R"({{"serial":"M","users":{{"{}":{},"{}":{},"{}":{},"{}":{},"{}":{},"{}":{}}}}})",
                           same, user_text("Reported", "s1", 99), older, user_text("Reported", "r2", 50),
                           newer, user_text("Reported", "r3", 11, "aGk="), emptied, user_text("", "r4", 11),
                           fresh, user_text("Fresh", "r5", 7), gone, user_text("Gone", "", 7)));
  ASSERT_EQ(reply.status, 200u) << reply.body;

  EXPECT_EQ(stored_user(same)->name, "Stored");
  EXPECT_EQ(stored_user(older)->sha256, "s2");
  auto updated = stored_user(newer);
  EXPECT_EQ(updated->name, "Reported");
  EXPECT_EQ(updated->sha256, "r3");
  EXPECT_EQ(updated->timestamp, 11);
  // A report has no group field, so an update must carry the stored one over.
  EXPECT_EQ(updated->group, "stored-group");
  // The record holds a path made from the user id and the photo field, not the photo text that was
  // sent.
  EXPECT_EQ(updated->photo1, "/upload/" + newer + "/photo1.jpg");
  // A newer report with an empty name turns a stored user into a tombstone; an empty hash does so
  // for a user that was not stored before.
  EXPECT_TRUE(http::user::is_tombstone(*stored_user(emptied)));
  EXPECT_TRUE(http::user::is_tombstone(*stored_user(gone)));
  auto created = stored_user(fresh);
  EXPECT_EQ(created->group, "");
  EXPECT_EQ(created->cron, "");
  EXPECT_EQ(created->extra, json::Value::object());

  auto pushed = pushes.take();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_TRUE(pushed[0].starts_with(R"("Users" {"machine":"",)")) << pushed[0];
  // The pushed text is the type, one space and the data, so the JSON begins after the first space.
  auto notice = json::read<json::Value>(pushed[0].substr(pushed[0].find(' ') + 1));
  ASSERT_TRUE(notice && notice->find("users") != nullptr) << pushed[0];
  const std::string users = json::write(*notice->find("users"));
  EXPECT_EQ(users.find(same), std::string::npos);
  // The notice gives the winning state: the stored hash and time for the older report, the
  // reported ones for the newer. The user whose hashes matched is not listed.
  EXPECT_NE(users.find(fmt::format(R"("{}":{{"sha256":"s2","timestamp":50}})", older)), std::string::npos)
      << users;
  EXPECT_NE(users.find(fmt::format(R"("{}":{{"sha256":"r3","timestamp":11}})", newer)), std::string::npos)
      << users;
  EXPECT_NE(users.find(fmt::format(R"("{}":{{"sha256":"","timestamp":7}})", gone)), std::string::npos)
      << users;

  // Nothing differs now: no notice. A photo that is not Base64 fails the report.
  EXPECT_EQ(
      report("Users", fmt::format(R"({{"serial":"M","users":{{"{}":{}}}}})", same, user_text("R", "s1", 1)))
          .status,
      200u);
  EXPECT_TRUE(pushes.take().empty());
  // This report is newer than the stored time (8 against 7), so its photo does get read and the
  // failure comes from there.
  EXPECT_EQ(report("Users", fmt::format(R"({{"serial":"M","users":{{"{}":{}}}}})", fresh,
                                        user_text("F", "r6", 8, "*")))
                .status,
            500u);
  EXPECT_TRUE(pushes.take().empty());
}

}  // namespace
}  // namespace corvane::testing
