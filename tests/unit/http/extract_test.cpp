/*
 * Checks how typed values are taken from a request's JSON body and query string, and which status
 * and text a failure is answered with. A failed extraction holds a finished Response as its error,
 * so the tests read status and body straight from it. The last test covers the form decoding on
 * its own.
 */
#include "http/extract.hpp"

#include <gtest/gtest.h>

#include "http/structs/command.hpp"

namespace corvane::http {
namespace {

Request body_request(std::string content_type, std::string body) {
  Request req;
  req.method = "POST";
  req.target = "/cmd/eject";
  // An empty type leaves the header out, which is how the case of a missing Content-Type is made.
  if (!content_type.empty()) req.headers.add("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return req;
}

// The type is compared without regard to case, parameters such as charset are ignored, and a +json
// suffix counts as JSON.
TEST(JsonBodyExtraction, AcceptsJsonMediaTypes) {
  for (std::string_view type :
       {"application/json", "Application/JSON; charset=utf-8", "application/vnd.api+json"}) {
    auto r =
        json_body<structs::EjectOne>(body_request(std::string(type), R"({"machine":"M","slot_index":1})"));
    ASSERT_TRUE(r) << type;
    EXPECT_EQ(r->machine, "M");
  }
}

// The media type is judged before the body: {} lacks both fields, yet gives 415 under a wrong
// type. Broken JSON is 400, while sound JSON that does not fit the struct is 422. Columns count
// characters read: {"machine": has 11 and {"machine":"M"} has 15.
TEST(JsonBodyExtraction, RefusesWithTheStandardRejections) {
  struct Case {
    std::string content_type;
    std::string body;
    unsigned status;
    std::string text;
  };
  const Case cases[] = {
      {"", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/jsonx", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", R"({"machine":)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 11"},
      {"application/json", R"({"machine":"M"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `slot_index` at line 1 "
       "column 15"},
  };
  for (const auto& c : cases) {
    auto r = json_body<structs::EjectOne>(body_request(c.content_type, c.body));
    ASSERT_FALSE(r) << c.body;
    const Response& res = r.error();
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.body, c.text);
    EXPECT_EQ(res.headers.first("content-type"), "text/plain; charset=utf-8");
  }
}

TEST(JsonBodyExtraction, BodyOverTheLimitIs413) {
  Request req = body_request("application/json", "");
  // The body is empty and would fail to parse with 400, so a 413 shows that body_error is looked
  // at first.
  req.body_error = Error(Errc::body_too_large, "length limit exceeded");
  auto r = json_body<structs::EjectOne>(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 413u);
  EXPECT_EQ(r.error().body, "Failed to buffer the request body: length limit exceeded");
}

TEST(JsonBodyExtraction, BodyThatBrokeOffOtherwiseIs400) {
  Request req = body_request("application/json", "");
  // The message repeats the words of the limit error but lacks its code, so the status must follow
  // the code and not the text.
  req.body_error = Error("length limit exceeded, said the peer");
  auto r = json_body<structs::EjectOne>(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400u);
}

TEST(QueryExtraction, RefusesWith400) {
  Request req;
  req.target = "/machines?brief=yes";
  auto r = query<structs::ListMachinesQuery>(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, 400u);
  EXPECT_EQ(
      r.error().body,
      "Failed to deserialize query string: invalid value for `brief`: string \"yes\", expected a boolean");
  // An absent parameter is no error, unlike one with a value that is not a boolean.
  req.target = "/machines";
  auto none = query<structs::ListMachinesQuery>(req);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->brief);
}

TEST(FormPairs, DecodesAsForms) {
  // The empty piece between the two ampersands is dropped, leaving five pairs, and b without an
  // equals sign gets an empty value. A broken escape such as %zz stays as written, and the lone
  // byte ff becomes U+FFFD, the replacement character.
  auto pairs = json::form_pairs("a=1&&b&c=x%3Dy+z&%zz=%e4%b8%ad&d=%ff");
  ASSERT_EQ(pairs.size(), 5u);
  EXPECT_EQ(pairs[1], (std::pair<std::string, std::string>{"b", ""}));
  EXPECT_EQ(pairs[2].second, "x=y z");
  EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"%zz", "中"}));
  EXPECT_EQ(pairs[4].second, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace corvane::http
