/*
 * Checks how the login payload, the token claims and the token reply are read from and written to
 * JSON. Error texts are compared whole, with line and column, because fields are checked while
 * they are read and the position shows where reading stopped.
 */
#include <gtest/gtest.h>

#include "http/structs/auth.hpp"
#include "json/json.hpp"

namespace corvane::http::auth {
namespace {

// Folds success and failure into one string, so a single table can hold both kinds of case.
std::string login(std::string_view text) {
  auto r = json::read<routes::AuthPayload>(text);
  return r ? r->username + "/" + r->password : "error: " + r.error().message();
}

TEST(AuthPayloadReading, ChecksEachFieldAsItIsRead) {
  struct Case {
    std::string_view text;
    std::string_view result;
  };
  // The first bad field in the text is the one reported, whatever the order in the struct. The
  // column is the end of the value just read: 19 is the closing quote of "12345". A missing field
  // is known only at the closing brace, and a repeated one already at its second key. A password
  // of the wrong type is not repeated in the message, while such a username is.
  const Case cases[] = {
      {R"({"username":"op","password":"secret"})", "op/secret"},
      {R"({"password":"中文","username":"op","extra":1})", "op/中文"},
      {R"(["op","secret"])", "op/secret"},
      {R"({"username":"","password":"secret"})", "error: username must not be empty at line 1 column 14"},
      {R"({"username":"op","password":"12345"})",
       "error: the length of password must be greater than or equal to 6 at line 1 column 35"},
      {R"({"password":"12345","username":""})",
       "error: the length of password must be greater than or equal to 6 at line 1 column 19"},
      {R"({"username":"op"})", "error: missing field `password` at line 1 column 17"},
      {"{}", "error: missing field `username` at line 1 column 2"},
      {R"({"username":"op","username":"x","password":"secret"})",
       "error: duplicate field `username` at line 1 column 27"},
      {R"({"username":"op","password":123456})",
       "error: invalid type: integer, expected a string at line 1 column 34"},
      {R"({"username":5,"password":"secret"})",
       "error: invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"(["op"])",
       "error: invalid length 1, expected struct AuthPayload with 2 elements at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(login(c.text), c.result) << c.text;
}

TEST(ClaimsAndToken, WriteAndReadBack) {
  EXPECT_EQ(json::write(claims::Claims{1700000003600000}), R"({"exp":1700000003600000})");
  EXPECT_EQ(json::read<claims::Claims>(R"({"iat":1,"exp":5})")->exp, 5u);
  EXPECT_EQ(json::read<claims::Claims>("[5]")->exp, 5u);
  // The expiry has to be a whole number, not negative, not quoted, and given exactly once.
  for (std::string_view bad :
       {R"({"exp":-1})", R"({"exp":1.5})", R"({"exp":"5"})", "{}", R"({"exp":1,"exp":2})"}) {
    EXPECT_FALSE(json::read<claims::Claims>(bad)) << bad;
  }
  EXPECT_EQ(json::write(routes::TokenBody{"a.b.c"}), R"({"token":"a.b.c"})");
}

}  // namespace
}  // namespace corvane::http::auth
