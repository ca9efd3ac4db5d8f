/*
 * Follows the event stream at /web-sse of a started service while group lists are put over
 * separate requests. Each accepted PUT publishes a notice carrying the new list, and the streams
 * open at that moment receive it; nothing is replayed to one opened later. A test therefore opens
 * its stream first, then puts, then reads the events in order. The other tests cover who may open
 * a stream, what an idle one receives, and what happens when a client leaves or reads too slowly.
 */
#include <gtest/gtest.h>

#include <regex>

#include "cards_fixture.hpp"
#include "event_stream_client.hpp"

namespace corvane::testing {
namespace {

class WebSse : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }

  unsigned short port() const { return service.service->port; }
  HttpResponse put_groups(std::string_view body) {
    return service.request("PUT", "/groups", service.json_auth(), body);
  }

  CardsService service;
};

TEST_F(WebSse, HeaderTokenOpensAnEventStream) {
  EventStreamClient stream(port(), "/web-sse", service.auth());
  ASSERT_TRUE(stream.head());
  EXPECT_EQ(stream.head()->status, 200u);
  EXPECT_EQ(stream.head()->header("content-type"), "text/event-stream");
  EXPECT_EQ(stream.head()->header("cache-control"), "no-cache");

  // The notice is not the stored text: its keys are sorted, in each group as well as in "extra",
  // so "extra" comes before "id". Order 3 still turns into 3.0.
  ASSERT_EQ(put_groups(R"([{"id":"a","name":"A","parent":"","order":3,"extra":null},)"
                       R"({"id":"b","name":"B","parent":"a","order":1.5,"extra":{"y":1,"x":2}}])")
                .status,
            204u);
  EXPECT_EQ(stream.next(),
            "data: {\"data\":[{\"extra\":null,\"id\":\"a\",\"name\":\"A\",\"order\":3.0,\"parent\":\"\"},"
            "{\"extra\":{\"x\":2,\"y\":1},\"id\":\"b\",\"name\":\"B\",\"order\":1.5,\"parent\":\"a\"}],"
            "\"type\":\"groups_updated\"}\n\n");
}

TEST_F(WebSse, QueryTokenOpensTheStreamWhenTheHeaderHasNone) {
  put_groups("[]");  // before the stream opens: nobody receives it
  // The token comes second in the query, so it has to be found by its name and not by its place.
  EventStreamClient stream(port(), "/web-sse?x=1&jwt=" + service.token, {});
  ASSERT_TRUE(stream.head());
  EXPECT_EQ(stream.head()->status, 200u);
  put_groups(R"([{"id":"only","name":"","parent":"","order":0,"extra":0}])");
  // Had the earlier notice been kept for this stream, an empty list would come out here first.
  EXPECT_EQ(stream.next(),
            "data: {\"data\":[{\"extra\":0,\"id\":\"only\",\"name\":\"\",\"order\":0.0,\"parent\":\"\"}],"
            "\"type\":\"groups_updated\"}\n\n");
}

TEST_F(WebSse, EveryOpenStreamReceivesEveryNotice) {
  EventStreamClient first(port(), "/web-sse", service.auth());
  EventStreamClient second(port(), "/web-sse?jwt=" + service.token, {});
  // Two equal puts must give two notices: an unchanged list is neither skipped nor merged with the
  // one before.
  put_groups("[]");
  put_groups("[]");
  for (auto* stream : {&first, &second}) {
    EXPECT_EQ(stream->next(), "data: {\"data\":[],\"type\":\"groups_updated\"}\n\n");
    EXPECT_EQ(stream->next(), "data: {\"data\":[],\"type\":\"groups_updated\"}\n\n");
  }
}

TEST_F(WebSse, WithoutAValidTokenTheStreamIsRefused) {
  // In turn: no token, an empty one, an altered one, a valid one under the wrong parameter name,
  // and a valid one in the header without the "Bearer " prefix.
  const std::pair<std::string, HeaderList> cases[] = {
      {"/web-sse", {}},
      {"/web-sse?jwt=", {}},
      {"/web-sse?jwt=" + service.token + "x", {}},
      {"/web-sse?token=" + service.token, {}},
      {"/web-sse", {{"authorization", service.token}}},
  };
  for (const auto& [target, headers] : cases) {
    auto response = service.request("GET", target, headers);
    EXPECT_EQ(response.status, 401u) << target;
    EXPECT_EQ(response.body, "");
  }
  // No token is sent, yet the answer is 405: the method is checked first on this route.
  EXPECT_EQ(service.request("POST", "/web-sse", {}).status, 405u);
}

TEST_F(WebSse, ClientThatGoesAwayEndsItsStreamQuietly) {
  {
    // The inner scope destroys the client, and with it the connection, before the next PUT
    // publishes a notice.
    EventStreamClient stream(port(), "/web-sse", service.auth());
    ASSERT_TRUE(stream.head());
  }
  EXPECT_EQ(put_groups("[]").status, 204u);
  // A new stream must still receive notices after the first one has gone. Its event also gives the
  // service time to log an error about the lost client before the output is searched.
  EventStreamClient again(port(), "/web-sse", service.auth());
  put_groups("[]");
  EXPECT_TRUE(again.next());
  EXPECT_EQ(service.service->process.out().find("ERROR"), std::string::npos)
      << service.service->process.out();
}

TEST_F(WebSse, IdleStreamReceivesTheKeepAliveCommentAfter15Seconds) {
  EventStreamClient stream(port(), "/web-sse", service.auth());
  // Taken once the stream is already open, so the measured wait can fall slightly short of 15 s;
  // the lower bound of 14 s allows for that.
  const auto opened = std::chrono::steady_clock::now();
  // A line that starts with a colon is a comment in the event stream format: it keeps the
  // connection busy without giving the client an event.
  EXPECT_EQ(stream.next(25s), ":\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - opened, 14s);
}

TEST_F(WebSse, LaggingStreamSkipsWhatItLostAndWarns) {
  EventStreamClient stream(port(), "/web-sse", service.auth());
  ASSERT_TRUE(stream.head());
  // Notices of 100 kB each: the unread stream blocks once the socket buffers are full, and
  // the channel moves on by far more than the 128 notices it holds.
  const std::string body =
      R"([{"id":"g","name":")" + std::string(100'000, 'n') + R"(","parent":"","order":1,"extra":null}])";
  // One connection serves all 300 puts, about 30 MB of notices in total, while the stream is left
  // unread.
  HttpClient writer(port());
  for (int i = 0; i < 300; ++i) {
    auto response = writer.request("PUT", "/groups", service.json_auth(), body);
    ASSERT_TRUE(response && response->status == 204u);
  }
  // How many notices are lost depends on the socket buffers, so any count from 1 up is accepted.
  const std::regex warning(
      R"( WARN corvane::http::web_sse: SSE stream lagged, skipped [1-9][0-9]* messages\n)");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reading is what brings the warning about: it frees the buffers, the blocked stream moves on
  // and meets the gap. Each read must deliver an event within 5 s, and the loop gives up after 30
  // s.
  while (!std::regex_search(service.service->process.out(), warning) &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(stream.next(5s));
  }
  EXPECT_TRUE(std::regex_search(service.service->process.out(), warning)) << service.service->process.out();
  // The stream has to survive the gap: the next thing read is again a whole event from its
  // beginning, not the rest of a broken one.
  auto event = stream.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->starts_with("data: {\"data\":[{\"extra\":null,\"id\":\"g\",")) << event->substr(0, 80);
}

}  // namespace
}  // namespace corvane::testing
