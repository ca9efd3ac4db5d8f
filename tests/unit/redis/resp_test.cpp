#include "redis/resp.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace corvane::redis {
namespace {

Reply with_number(double value) {
  auto reply = Reply::of(ReplyType::Double);
  reply.number = value;
  return reply;
}

Reply boolean(bool value) {
  auto reply = Reply::of(ReplyType::Boolean);
  reply.integer = value ? 1 : 0;
  return reply;
}

// Parses one whole reply from `bytes`, fed in pieces of `piece` bytes.
Result<Reply> parse_all(std::string_view bytes, std::size_t piece) {
  Parser parser;
  std::string buffer;
  std::size_t fed = 0;
  for (;;) {
    auto step = parser.parse(buffer);
    if (!step) return std::move(step).failure();
    buffer.erase(0, step->consumed);
    if (step->reply) {
      if (!buffer.empty() || fed != bytes.size()) return fail("bytes left over");
      return std::move(*step->reply);
    }
    if (fed == bytes.size()) return fail("incomplete");
    auto n = std::min(piece, bytes.size() - fed);
    buffer.append(bytes.substr(fed, n));
    fed += n;
  }
}

struct ParseCase {
  const char* bytes;
  Reply expected;
};

TEST(RespParser, ReadsEveryReplyTypeWhateverTheCutOfTheStream) {
  auto verbatim = Reply::text_of(ReplyType::Verbatim, "Some string");
  auto big = Reply::text_of(ReplyType::BigNumber, "-3492890328409238509324850943850943825024385");
  std::vector<ParseCase> cases = {
      {"+OK\r\n", Reply::simple("OK")},
      {"-WRONGTYPE Operation against a key\r\n", Reply::error("WRONGTYPE Operation against a key")},
      {"!21\r\nSYNTAX invalid syntax\r\n", Reply::error("SYNTAX invalid syntax")},
      {":-42\r\n", Reply::integer_of(-42)},
      {":9223372036854775807\r\n", Reply::integer_of(std::numeric_limits<std::int64_t>::max())},
      {"$5\r\nhe\r\no\r\n", Reply::bulk("he\r\no")},
      {"$0\r\n\r\n", Reply::bulk("")},
      {"$-1\r\n", Reply::nil()},
      {"*-1\r\n", Reply::nil()},
      {"_\r\n", Reply::nil()},
      {"*0\r\n", Reply::aggregate(ReplyType::Array, {})},
      {"*2\r\n$1\r\na\r\n:1\r\n",
       Reply::aggregate(ReplyType::Array, {Reply::bulk("a"), Reply::integer_of(1)})},
      {"*2\r\n*1\r\n+x\r\n*0\r\n",
       Reply::aggregate(ReplyType::Array, {Reply::aggregate(ReplyType::Array, {Reply::simple("x")}),
                                           Reply::aggregate(ReplyType::Array, {})})},
      {"%2\r\n+f1\r\n$2\r\nv1\r\n+f2\r\n_\r\n",
       Reply::aggregate(ReplyType::Map,
                        {Reply::simple("f1"), Reply::bulk("v1"), Reply::simple("f2"), Reply::nil()})},
      {"~2\r\n:1\r\n:2\r\n", Reply::aggregate(ReplyType::Set, {Reply::integer_of(1), Reply::integer_of(2)})},
      {">2\r\n+invalidate\r\n$1\r\nk\r\n",
       Reply::aggregate(ReplyType::Push, {Reply::simple("invalidate"), Reply::bulk("k")})},
      {",3.25\r\n", with_number(3.25)},
      {",-1.5e3\r\n", with_number(-1500)},
      {",inf\r\n", with_number(std::numeric_limits<double>::infinity())},
      {"#t\r\n", boolean(true)},
      {"#f\r\n", boolean(false)},
      {"(-3492890328409238509324850943850943825024385\r\n", big},
      {"=15\r\ntxt:Some string\r\n", verbatim},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
      auto reply = parse_all(c.bytes, piece);
      ASSERT_TRUE(reply) << c.bytes << ": " << reply.error().message();
      EXPECT_EQ(*reply, c.expected) << c.bytes << " in pieces of " << piece;
    }
  }
}

TEST(RespParser, ReadsNaNAsADouble) {
  auto reply = parse_all(",nan\r\n", 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->type, ReplyType::Double);
  EXPECT_TRUE(std::isnan(reply->number));
}

TEST(RespParser, AttachesAnAttributeToTheReplyThatFollowsIt) {
  auto reply = parse_all("|1\r\n+ttl\r\n:3600\r\n*2\r\n:1\r\n:2\r\n", 4);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->type, ReplyType::Array);
  EXPECT_EQ(reply->elements.size(), 2u);
  EXPECT_EQ(reply->attributes, (std::vector<Reply>{Reply::simple("ttl"), Reply::integer_of(3600)}));
  EXPECT_TRUE(reply->elements[0].attributes.empty());
}

TEST(RespParser, StopsAfterEachReplyAndReportsTheBytesItUsed) {
  Parser parser;
  std::string_view stream = "+first\r\n:2\r\n$3\r\nthr";
  auto step = parser.parse(stream);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->consumed, 8u);
  EXPECT_EQ(step->reply, Reply::simple("first"));
  stream.remove_prefix(step->consumed);
  step = parser.parse(stream);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->reply, Reply::integer_of(2));
  stream.remove_prefix(step->consumed);
  step = parser.parse(stream);
  ASSERT_TRUE(step);
  EXPECT_FALSE(step->reply);
  EXPECT_EQ(step->consumed, 4u) << "the bulk header is read, its body waits for the rest";
}

TEST(RespParser, RejectsProtocolViolations) {
  for (const char* bytes : {"?\r\n", "\r\n", ":12a\r\n", ":\r\n", ":99999999999999999999\r\n",
                            "$3\r\nabcd\r\n", "$-2\r\n", "%-1\r\n", "!-1\r\n", "=3\r\ntxt\r\n",
                            "=5\r\ntxt;a\r\n", "#x\r\n", ",1.5x\r\n", "(12a\r\n", "_x\r\n", "*-5\r\n"}) {
    Parser parser;
    auto step = parser.parse(bytes);
    EXPECT_FALSE(step) << bytes;
  }
}

TEST(RespParser, RejectsNestingBeyondItsDepthLimit) {
  std::string deep;
  for (int i = 0; i < 10000; ++i) deep += "*1\r\n";
  Parser parser;
  EXPECT_FALSE(parser.parse(deep));
}

TEST(RespEncoder, WritesArraysOfBulkStringsWithNumbersInDecimal) {
  auto command = Command("HDEL")
                     .arg("corvane:card")
                     .arg(std::uint64_t{0})
                     .arg(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(encode(command),
            "*4\r\n$4\r\nHDEL\r\n$12\r\ncorvane:card\r\n$1\r\n0\r\n$20\r\n18446744073709551615\r\n");
  using namespace std::string_literals;
  EXPECT_EQ(encode(Command("SET").arg("k").arg("a\r\n\0b"s)),
            "*3\r\n$3\r\nSET\r\n$1\r\nk\r\n$5\r\na\r\n\0b\r\n"s);
}

TEST(ReplyDecoding, OptionalTextFollowsTheReplyType) {
  struct Case {
    Reply reply;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {Reply::nil(), std::nullopt},
      {Reply::bulk("{\"mac\":1}"), "{\"mac\":1}"},
      {Reply::bulk("用户"), "用户"},
      {Reply::simple("OK"), "OK"},
      {Reply::integer_of(-7), "-7"},
      {with_number(2.5), "2.5"},
      {Reply::text_of(ReplyType::Verbatim, "plain"), "plain"},
  };
  for (auto& c : cases) {
    auto text = to_optional_text(c.reply);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, c.expected);
  }
  for (auto type : {ReplyType::Array, ReplyType::Map, ReplyType::Set, ReplyType::Boolean,
                    ReplyType::BigNumber, ReplyType::Push}) {
    EXPECT_FALSE(to_optional_text(Reply::of(type))) << reply_type_name(type);
  }
  EXPECT_FALSE(to_text(Reply::nil()));
}

TEST(ReplyDecoding, RefusesBytesThatAreNotUtf8) {
  for (std::string bytes : {std::string("\xff"), std::string("a\xc3"), std::string("\xc0\x80"),
                            std::string("\xed\xa0\x80"), std::string("\xf4\x90\x80\x80")}) {
    EXPECT_FALSE(to_optional_text(Reply::bulk(bytes))) << bytes;
    EXPECT_FALSE(to_pairs(Reply::aggregate(ReplyType::Array, {Reply::bulk("f"), Reply::bulk(bytes)})));
  }
}

TEST(ReplyDecoding, MapAndFlatArrayGiveTheSamePairsInReplyOrder) {
  std::vector<Reply> flat = {Reply::bulk("b"), Reply::bulk("2"), Reply::bulk("a"), Reply::bulk("1")};
  Pairs expected = {{"b", "2"}, {"a", "1"}};
  for (auto type : {ReplyType::Map, ReplyType::Array, ReplyType::Set}) {
    auto pairs = to_pairs(Reply::aggregate(type, flat));
    ASSERT_TRUE(pairs) << reply_type_name(type);
    EXPECT_EQ(*pairs, expected);
  }
  auto none = to_pairs(Reply::nil());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(ReplyDecoding, RefusesPairListsThatDoNotDecodeWhole) {
  EXPECT_FALSE(to_pairs(Reply::aggregate(ReplyType::Array, {Reply::bulk("lonely")})));
  EXPECT_FALSE(to_pairs(Reply::aggregate(ReplyType::Array, {Reply::bulk("f"), Reply::nil()})));
  EXPECT_FALSE(to_pairs(
      Reply::aggregate(ReplyType::Array, {Reply::bulk("f"), Reply::aggregate(ReplyType::Array, {})})));
  EXPECT_FALSE(to_pairs(Reply::bulk("text")));
  EXPECT_FALSE(to_pairs(Reply::integer_of(1)));
}

}  // namespace
}  // namespace corvane::redis
