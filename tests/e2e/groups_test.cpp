/*
 * Checks the group list of a started service from both ends: over HTTP, and in Redis under the key
 * where the list is stored. The list is one string value, so a PUT replaces it whole and a GET
 * hands the stored text back as it is. The tests read that key to compare what was written, plant
 * values in it to steer the next GET, or confirm that a refused PUT left it absent.
 */
#include <gtest/gtest.h>

#include "cards_fixture.hpp"

namespace corvane::testing {
namespace {

class Groups : public ::testing::Test {
 protected:
  void SetUp() override { groups.start(); }

  HttpResponse put(std::string_view body) {
    return groups.request("PUT", "/groups", groups.json_auth(), body);
  }
  HttpResponse get() { return groups.request("GET", "/groups", {}); }

  CardsService groups;
};

TEST_F(Groups, ListIsAnEmptyArrayBeforeTheFirstPutAndNeedsNoToken) {
  auto response = get();
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.header("content-type"), "application/json");
  EXPECT_EQ(response.header("content-encoding"), std::nullopt);
  EXPECT_EQ(response.body, "[]");
}

TEST_F(Groups, PutStoresItsOwnCompactTextInFieldOrder) {
  // The body mixes what the service must normalise with what it must leave alone. The unknown
  // field "other" is dropped, order 2 is written as 2.0 and the keys inside "extra" come out
  // sorted, while the repeated id "g1" and the parent "nowhere", which names no group, are both
  // kept.
  auto response = put(
      R"( [ {"extra": {"b":1, "a":[true]}, "order": 2, "parent": "", "name": "North", "id": "g1", "other": 5},
                            {"id":"g1","name":"Twin","parent":"nowhere","order":-0.5,"extra":null} ] )");
  EXPECT_EQ(response.status, 204u);
  EXPECT_EQ(response.body, "");
  const std::string stored =
      R"([{"id":"g1","name":"North","parent":"","order":2.0,"extra":{"a":[true],"b":1}},)"
      R"({"id":"g1","name":"Twin","parent":"nowhere","order":-0.5,"extra":null}])";
  EXPECT_EQ(groups.redis.command({"GET", groups.key("groups")}).text, stored);
  EXPECT_EQ(get().body, stored);

  EXPECT_EQ(put("[]").status, 204u);
  EXPECT_EQ(get().body, "[]");
}

TEST_F(Groups, ListServesAForeignValueByteForByte) {
  // The planted text is not JSON, so a GET that parsed the value before answering could not return
  // it.
  groups.redis.command({"SET", groups.key("groups"), "{ not: json ]"});
  EXPECT_EQ(get().body, "{ not: json ]");
}

TEST_F(Groups, PutNeedsATokenOnThatMethodOnly) {
  // Content type and body are valid here, which leaves the missing token as the only reason for
  // the 401.
  auto response = groups.request("PUT", "/groups", {{"content-type", "application/json"}}, "[]");
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(groups.redis.command({"EXISTS", groups.key("groups")}).integer, 0);
  // Without a token this is 405 and not 401: the token check belongs to PUT alone, not to the
  // whole path.
  EXPECT_EQ(groups.request("POST", "/groups", {}).status, 405u);
  EXPECT_EQ(groups.request("DELETE", "/groups", groups.auth()).status, 405u);
}

TEST_F(Groups, PutRefusesABodyThatIsNotAGroupList) {
  // Each of these is well-formed JSON of the wrong shape: "extra" absent, a null name, an order
  // given as a string, an object in place of the array. "extra" may be null but not left out.
  for (const char* body : {R"([{"id":"g","name":"n","parent":"p","order":1}])",
                           R"([{"id":"g","name":null,"parent":"p","order":1,"extra":null}])",
                           R"([{"id":"g","name":"n","parent":"p","order":"1","extra":null}])", R"({})"}) {
    EXPECT_EQ(put(body).status, 422u) << body;
  }
  // Text that is not JSON at all gets 400, apart from the 422 for a wrong shape.
  EXPECT_EQ(put("[").status, 400u);
  EXPECT_EQ(groups.redis.command({"EXISTS", groups.key("groups")}).integer, 0);
}

TEST_F(Groups, StoreFailuresAnswer500WithTheErrorText) {
  // A hash under the key makes Redis refuse the string read with WRONGTYPE, which must reach the
  // client as the body.
  groups.redis.command({"HSET", groups.key("groups"), "f", "v"});
  auto response = get();
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_TRUE(response.body.starts_with("WRONGTYPE")) << response.body;
  // SET replaces a value of any type, so only the read can be made to fail here.
}

}  // namespace
}  // namespace corvane::testing
