/*
 * Tests the /cards endpoint over HTTP against the records it keeps in Redis. Each test gets a
 * freshly started service with its own key prefix, sends requests, and reads the card hash
 * directly to see what was really stored. Records written behind the service's back cover states
 * that a PUT would not produce, such as broken JSON or a key of the wrong type.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "cards_fixture.hpp"
#include "http/structs/card.hpp"
#include "json/json.hpp"

namespace corvane::testing {
namespace {

using http::card::Card;

class Cards : public ::testing::Test {
 protected:
  void SetUp() override { cards.start(); }

  HttpResponse put(std::string_view body) { return cards.request("PUT", "/cards", cards.json_auth(), body); }

  // Text that does not parse fails the test but still yields an empty Card, so the remaining
  // checks can run.
  Card stored(std::uint64_t mac) {
    auto text = cards.redis.hget(cards.key("card"), std::to_string(mac));
    EXPECT_TRUE(text) << "no card " << mac;
    auto card = json::read<Card>(text.value_or(""));
    EXPECT_TRUE(card) << *text;
    return card ? *card : Card{};
  }

  void store(std::uint64_t mac, std::string text) {
    cards.redis.command({"HSET", cards.key("card"), std::to_string(mac), std::move(text)});
  }

  CardsService cards;
};

// Tests take this before and after a PUT, and the stored timestamp must lie between the two
// readings.
std::int64_t now() {
  return runtime::now_ms();
}

TEST_F(Cards, ListIsAnEmptyArrayWithoutRecords) {
  auto response = cards.request("GET", "/cards", cards.auth());
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "[]");
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("content-encoding"), "identity");
}

TEST_F(Cards, ListJoinsTheStoredTextsUnchanged) {
  store(1, R"({"group":"a","mac":1,"battery":null,"timestamp":5,"extra":{"z":1,"a":2}})");
  // Invalid JSON on purpose: it comes back as it is, which shows that listing does not parse the
  // records.
  store(2, "not json at all");
  auto response = cards.request("GET", "/cards", cards.auth());
  EXPECT_EQ(response.status, 200u);
  const std::string first = R"({"group":"a","mac":1,"battery":null,"timestamp":5,"extra":{"z":1,"a":2}})";
  // A Redis hash promises no order, so either sequence is right.
  EXPECT_TRUE(response.body == "[" + first + ",not json at all]" ||
              response.body == "[not json at all," + first + "]")
      << response.body;
}

TEST_F(Cards, ListIsCompressedAsAccepted) {
  store(1, R"({"group":"","mac":1,"battery":3,"timestamp":5,"extra":{}})");
  auto headers = cards.auth();
  headers.emplace_back("accept-encoding", "gzip");
  auto response = cards.request("GET", "/cards", headers);
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-encoding"), "gzip");
  z_stream stream{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer.
  ASSERT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  std::string plain(4096, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(response.body.data());
  stream.avail_in = static_cast<uInt>(response.body.size());
  stream.next_out = reinterpret_cast<Bytef*>(plain.data());
  stream.avail_out = static_cast<uInt>(plain.size());
  // Z_STREAM_END from a single call means that the whole reply fitted in the 4096 bytes and its
  // checksum matched.
  EXPECT_EQ(inflate(&stream, Z_FINISH), Z_STREAM_END);
  // Cuts the buffer to the bytes really written; otherwise the comparison would see trailing
  // zeros.
  plain.resize(stream.total_out);
  inflateEnd(&stream);
  EXPECT_EQ(plain, R"([{"group":"","mac":1,"battery":3,"timestamp":5,"extra":{}}])");

  // With no encoding on offer that the service supports, it answers 406 instead of falling back to
  // plain text.
  headers.back().second = "compress";
  EXPECT_EQ(cards.request("GET", "/cards", headers).status, 406u);
}

TEST_F(Cards, PutCreatesThenUpdatesInBodyOrder) {
  const auto before = now();
  // The second item meets the record that the first has just created, hence one created and one
  // updated, with "g2" as the final group.
  auto response = put(R"([{"group":"g1","mac":42},{"group":"g2","mac":42,"extra":{"n":1}}])");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.body, R"({"created_count":1,"updated_count":1})");
  auto card = stored(42);
  EXPECT_EQ(card.group, "g2");
  EXPECT_EQ(card.battery, std::nullopt);
  EXPECT_EQ(card.extra, json::Value(json::Object{{"n", 1}}));
  EXPECT_GE(card.timestamp, before);
  EXPECT_LE(card.timestamp, now());
}

TEST_F(Cards, PutWithAnEmptyArrayCountsNothing) {
  EXPECT_EQ(put("[]").body, R"({"created_count":0,"updated_count":0})");
  // An empty PUT must not leave a card key behind.
  EXPECT_EQ(cards.redis.command({"EXISTS", cards.key("card")}).integer, 0);
}

TEST_F(Cards, CreatedRecordHasNoBatteryAndAnEmptyExtra) {
  // The greatest 64-bit number must survive exactly; a signed integer or a double could not hold
  // it. A null extra on a new card is stored as an empty object.
  put(R"([{"group":"g","mac":18446744073709551615,"extra":null}])");
  auto text = cards.redis.hget(cards.key("card"), "18446744073709551615");
  ASSERT_TRUE(text);
  // The text is checked from both ends because the timestamp in the middle differs from run to
  // run.
  EXPECT_TRUE(text->starts_with(R"({"group":"g","mac":18446744073709551615,"battery":null,"timestamp":)"))
      << *text;
  EXPECT_TRUE(text->ends_with(R"(,"extra":{}})")) << *text;
}

TEST_F(Cards, UpdateKeepsBatteryAndKeepsExtraUnlessGiven) {
  // This timestamp lies far in the future, so the upper bound checked below shows that a PUT sets
  // the current time even when that lowers the value.
  store(7, R"({"group":"old","mac":7,"battery":55,"timestamp":9000000000000,"extra":{"keep":true}})");
  store(8, R"({"group":"old","mac":8,"battery":56,"timestamp":1,"extra":{"old":1}})");
  store(9, R"({"group":"old","mac":9,"battery":57,"timestamp":1,"extra":{"old":1}})");
  const auto before = now();
  auto response =
      put(R"([{"group":"a","mac":7},{"group":"b","mac":8,"extra":null},{"group":"c","mac":9,"extra":[1]}])");
  EXPECT_EQ(response.body, R"({"created_count":0,"updated_count":3})");
  auto seven = stored(7);
  EXPECT_EQ(seven.group, "a");
  EXPECT_EQ(seven.battery, 55);
  EXPECT_EQ(seven.extra, json::Value(json::Object{{"keep", true}}));
  EXPECT_GE(seven.timestamp, before);
  EXPECT_LE(seven.timestamp, now());
  EXPECT_EQ(stored(8).extra, json::Value(json::Object{{"old", 1}}));
  EXPECT_EQ(stored(9).extra, json::Value(json::Array{1}));
  EXPECT_EQ(stored(9).battery, 57);
}

TEST_F(Cards, PutOverAnUnreadableRecordCreatesAFreshOne) {
  store(5, "{broken");
  // Well-formed JSON, but battery 300 does not fit its 8-bit field, so the record counts as
  // unreadable and the PUT as a creation.
  store(6, R"({"group":"x","mac":6,"battery":300,"timestamp":1,"extra":{}})");
  EXPECT_EQ(put(R"([{"group":"g","mac":5},{"group":"g","mac":6}])").body,
            R"({"created_count":2,"updated_count":0})");
  EXPECT_EQ(stored(5).battery, std::nullopt);
  EXPECT_EQ(stored(6).extra, json::Value::object());
}

TEST_F(Cards, PutRejectsTheWholeBodyForOneBadItem) {
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
  };
  // Valid JSON of the wrong shape gives 422, including a repeated key; broken syntax gives 400 and
  // a wrong content type 415. The first case has a good item before the bad one.
  const Case cases[] = {
      {R"([{"group":"g","mac":1},{"mac":2}])", "application/json", 422},
      {R"([{"group":"g","mac":-1}])", "application/json", 422},
      {R"([{"group":"g","mac":"1"}])", "application/json", 422},
      {R"([{"group":null,"mac":1}])", "application/json", 422},
      {R"([{"group":"g","mac":1,"mac":2}])", "application/json", 422},
      {R"([{"group":"g","mac":1})", "application/json", 400},
      {R"([{"group":"g","mac":1}])", "text/plain", 415},
  };
  for (const auto& c : cases) {
    HeaderList headers = cards.auth();
    headers.emplace_back("content-type", c.content_type);
    auto response = cards.request("PUT", "/cards", headers, c.body);
    EXPECT_EQ(response.status, c.status) << c.body << " " << response.body;
  }
  // Nothing was written, not even the good item, so items are checked before the first one is
  // stored.
  EXPECT_EQ(cards.redis.command({"EXISTS", cards.key("card")}).integer, 0);
}

TEST_F(Cards, DeleteRemovesRecordsWithOneCommandAndAlwaysAnswers204) {
  store(1, "{}");
  store(2, "{}");
  store(3, "{}");
  // Another hash with the same field "1", to show that deleting card 1 leaves it alone.
  cards.redis.command({"HSET", cards.key("binding"), "1", "user1"});
  // Covers present and absent cards together, an empty list, and an absent card alone.
  for (const char* body : {"[1,3,99]", "[]", "[4]"}) {
    auto response = cards.request("DELETE", "/cards", cards.json_auth(), body);
    EXPECT_EQ(response.status, 204u) << body;
    EXPECT_EQ(response.body, "");
  }
  // Only card 2 was not named in a body.
  EXPECT_EQ(cards.redis.command({"HKEYS", cards.key("card")}).elements.size(), 1u);
  EXPECT_TRUE(cards.redis.hget(cards.key("card"), "2"));
  EXPECT_EQ(cards.redis.hget(cards.key("binding"), "1"), "user1");
  EXPECT_EQ(cards.request("DELETE", "/cards", cards.json_auth(), "[-1]").status, 422u);
}

TEST_F(Cards, EveryMethodOfThePathNeedsAToken) {
  // POST and PATCH are not served here, yet without a valid token they get 401 too: the token is
  // checked before the method.
  for (const char* method : {"GET", "PUT", "DELETE", "POST", "PATCH"}) {
    auto response = cards.request(method, "/cards", {{"content-type", "application/json"}}, "[]");
    EXPECT_EQ(response.status, 401u) << method;
    EXPECT_EQ(response.body, "");
    auto bad = cards.request(method, "/cards", {{"authorization", "Bearer nope"}});
    EXPECT_EQ(bad.status, 401u) << method;
  }
  // With a valid token the same path does report the unsupported method.
  auto wrong_method = cards.request("POST", "/cards", cards.auth());
  EXPECT_EQ(wrong_method.status, 405u);
  EXPECT_EQ(cards.redis.command({"EXISTS", cards.key("card")}).integer, 0);
}

TEST_F(Cards, ListFailureAnswers500WithAnEmptyBody) {
  // A string under the card key makes Redis refuse hash commands on it with WRONGTYPE.
  cards.redis.command({"SET", cards.key("card"), "a string, not a hash"});
  auto response = cards.request("GET", "/cards", cards.auth());
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "");
  // The client sees only the bare 500; the reason goes to the log.
  EXPECT_TRUE(cards.service->process.wait_for_out("ERROR corvane::http::card: WRONGTYPE", 5s))
      << cards.service->process.out();
  // The same Redis error answers a PUT with 400, not 500.
  EXPECT_EQ(put(R"([{"group":"g","mac":1}])").status, 400u);
}

}  // namespace
}  // namespace corvane::testing
