/*
 * Covers the stored user record, its short form with a timestamp and hash, the body that sets a
 * user, and the user query strings. Most record texts grow from one set of required fields, to
 * which a test adds optional ones. The same text is often read as both the full and the short
 * form, to show that the short form depends on fewer fields. The query tests deal with booleans
 * that may be absent.
 */
#include <gtest/gtest.h>

#include "http/structs/user.hpp"
#include "json/json.hpp"

namespace corvane::http::user {
namespace {

// The required fields without their braces, so that stored can add more before closing the object.
constexpr std::string_view kRequired =
    R"("name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c","timestamp":1,"sha256":"h")";

// more is added directly after the last field, so it must be empty or begin with a comma.
std::string stored(std::string_view more) {
  return "{" + std::string(kRequired) + std::string(more) + "}";
}

TEST(UserReading, OptionalFieldsAreAbsentWhenMissingOrNull) {
  // Missing keys and explicit nulls must lead to the same record, and both are written back as
  // null.
  for (std::string_view more : {"", R"(,"group":null,"cron":null,"extra":null)"}) {
    auto u = json::read<User>(stored(more));
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_FALSE(u->group);
    EXPECT_FALSE(u->cron);
    EXPECT_FALSE(u->extra);
    EXPECT_EQ(json::write(*u),
              R"({"group":null,"name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c","cron":null,)"
              R"("timestamp":1,"sha256":"h","extra":null})");
  }
}

TEST(UserReading, RequiredFieldsAndTimestampRules) {
  struct Case {
    std::string text;
    bool user;
    bool brief;
  };
  // The full record needs each of its required fields, while the short form looks only at
  // timestamp and sha256. So a null photo2 fails the first and passes the second, and a missing
  // sha256 fails both. The timestamp must be an integer that fits i64: 1.0, "1" and
  // 9223372036854775808 fail both forms, and -5 is accepted.
  const Case cases[] = {
      {R"({"name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c","timestamp":1})", false, false},
      {R"({"name":"N","card":"C","photo1":"a","photo2":null,"photo3":"c","timestamp":1,"sha256":"h"})", false,
       true},
      {R"({"name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c","timestamp":1.0,"sha256":"h"})",
       false, false},
      {R"({"name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c","timestamp":"1","sha256":"h"})",
       false, false},
      {R"({"name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c","timestamp":9223372036854775808,"sha256":"h"})",
       false, false},
      {R"({"name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c","timestamp":-5,"sha256":"h"})", true,
       true},
      {stored(R"(,"extra":{"deep":[{"a":[1,{"b":null}]}]})"), true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(json::read<User>(c.text)), c.user) << c.text;
    EXPECT_EQ(static_cast<bool>(json::read<UserBrief>(c.text)), c.brief) << c.text;
  }
  // Several fields are missing, but the message names card, the first required one in field order.
  // The optional group before it is not an error.
  auto missing = json::read<User>(R"({"name":"N"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `card` at line 1 column 12");
}

TEST(UserWriting, AssembledValueSortsKeysTextKeepsFieldOrder) {
  // group is given last here, but its place in the output comes from the writer and not from the
  // input.
  auto u = json::read<User>(stored(R"(,"group":"g","extra":{"z":1,"a":2})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(
      json::write(json::to_value(*u)),
      R"({"card":"C","cron":null,"extra":{"a":2,"z":1},"group":"g","name":"N","photo1":"a","photo2":"b",)"
      R"("photo3":"c","sha256":"h","timestamp":1})");
  // The short form can be read from the full record's text because it skips the keys it doesn't
  // know.
  auto brief = json::read<UserBrief>(json::write(*u));
  ASSERT_TRUE(brief);
  EXPECT_EQ(json::write(*brief), R"({"timestamp":1,"sha256":"h"})");
  EXPECT_EQ(json::write(json::to_value(*brief)), R"({"sha256":"h","timestamp":1})");
  EXPECT_EQ(json::debug_string(*brief), R"(UserBrief { timestamp: 1, sha256: "h" })");
}

TEST(UserReading, ArrayFormsHoldEveryField) {
  EXPECT_TRUE(json::read<User>(R"([null,"N","C","a","b","c",null,1,"h",null])"));
  // One element short: the last field may be null, but the array can't leave it out. The SetUser
  // pair below follows the same rule.
  EXPECT_FALSE(json::read<User>(R"([null,"N","C","a","b","c",null,1,"h"])"));
  EXPECT_TRUE(json::read<UserBrief>(R"([1,"h"])"));
  EXPECT_TRUE(json::read<SetUser>(R"(["g","N","C","a","b","c","* *",null])"));
  EXPECT_FALSE(json::read<SetUser>(R"(["g","N","C","a","b","c","* *"])"));
}

TEST(SetUserReading, EveryFieldRequiredExtraMayBeNull) {
  constexpr std::string_view base =
      R"("group":"g","name":"N","card":"C","photo1":"a","photo2":"b","photo3":"c")";
  // extra may be null but must be present. An empty cron is a valid string, and the unknown id is
  // skipped.
  auto with_null_extra =
      json::read<SetUser>("{" + std::string(base) + R"(,"cron":"","extra":null,"id":"x"})");
  ASSERT_TRUE(with_null_extra);
  EXPECT_TRUE(with_null_extra->extra.is_null());
  auto no_cron = json::read<SetUser>("{" + std::string(base) + R"(,"extra":null})");
  ASSERT_FALSE(no_cron);
  EXPECT_TRUE(no_cron.error().message().starts_with("missing field `cron`"));
  // An empty cron passes above, but null does not.
  EXPECT_FALSE(json::read<SetUser>("{" + std::string(base) + R"(,"cron":null,"extra":1})"));
  // Many required fields are missing too, but the repeat is met first, while the object is still
  // being read.
  auto twice = json::read<SetUser>(R"({"name":"a","name":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().message().starts_with("duplicate field `name`"));
}

TEST(UserQueries, BooleansAreOptional) {
  auto none = json::read_query<ListUsersQuery>("");
  ASSERT_TRUE(none);
  // These are optionals, so the test is for presence and not for the boolean inside.
  EXPECT_FALSE(none->detail || none->binding || none->no_deleted);
  auto both = json::read_query<ListUsersQuery>("detail=true&binding=true");
  ASSERT_TRUE(both);
  EXPECT_TRUE(*both->detail && *both->binding);
  auto other = json::read_query<ListUsersQuery>("x=1&no_deleted=true");
  ASSERT_TRUE(other);
  EXPECT_TRUE(*other->no_deleted);
  // detail=false is present with the value false, which differs from leaving it out. The
  // dereference reads the value itself.
  EXPECT_FALSE(*json::read_query<ListUsersQuery>("detail=false")->detail);
  // Only the exact lowercase words are taken; other spellings, an empty value and a repeated key
  // fail the whole query.
  for (std::string_view bad : {"detail=TRUE", "detail=1", "detail=", "detail=true&detail=true"}) {
    EXPECT_FALSE(json::read_query<ListUsersQuery>(bad)) << bad;
  }
  auto detail = json::read_query<UserDetailQuery>("return_url=true");
  ASSERT_TRUE(detail);
  EXPECT_TRUE(*detail->return_url);
  EXPECT_FALSE(detail->binding);
}

}  // namespace
}  // namespace corvane::http::user
