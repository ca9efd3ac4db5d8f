#include <gtest/gtest.h>

#include <regex>

#include "cards_fixture.hpp"
#include "event_stream_client.hpp"

// The machine event stream of the started service.
namespace corvane::testing {
namespace {

class MachineSse : public ::testing::Test {
 protected:
  void SetUp() override { service.start(); }

  unsigned short port() const { return service.service->port; }
  HttpResponse command(std::string_view path, std::string_view body) {
    return service.request("POST", path, service.json_auth(), body);
  }

  CardsService service;
};

// The commands posted while nobody listens use up 1 to 3; the first heartbeat comes 10 s
// after start-up with the number after the last command.
TEST_F(MachineSse, FlowIdsRunFromOneAndPushesNobodyHearsUseThemUp) {
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(command("/cmd/eject-all", "{}").status, 200u);
  EventStreamClient stream(port(), "/sse", service.auth());
  ASSERT_TRUE(stream.head() && stream.head()->status == 200u);
  ASSERT_EQ(command("/cmd/eject", R"({"machine":"M1","slot_index":3})").status, 200u);
  ASSERT_LT(std::chrono::steady_clock::now() - started, 9s) << "too slow to tell the heartbeat apart";
  EXPECT_EQ(stream.next(), R"(data: {"flow_id":4,"data_type":"Eject","data":{"machine":"M1","slot_index":3}})"
                           "\n\n");
  EXPECT_EQ(stream.next(15s), "data: {\"flow_id\":5,\"data_type\":\"Heartbeat\",\"data\":{}}\n\n");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 9s);
}

TEST_F(MachineSse, LaggingStreamSkipsWhatItLostAndWarns) {
  EventStreamClient stream(port(), "/sse", service.auth());
  ASSERT_TRUE(stream.head());
  // Messages of 100 kB each: the unread stream blocks once the socket buffers are full, and
  // the channel moves on by far more than the 128 messages it holds.
  const std::string body = R"({"machine":"M","message":")" + std::string(100'000, 'm') + R"(","color":1})";
  HttpClient writer(port());
  for (int i = 0; i < 300; ++i) {
    auto response = writer.request("POST", "/cmd/send-message", service.json_auth(), body);
    ASSERT_TRUE(response && response->status == 200u);
  }
  const std::regex warning(R"( WARN corvane::http::sse: SSE stream lagged, skipped [1-9][0-9]* messages\n)");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!std::regex_search(service.service->process.out(), warning) &&
         std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(stream.next(5s));
  }
  EXPECT_TRUE(std::regex_search(service.service->process.out(), warning));
  auto event = stream.next();
  ASSERT_TRUE(event);
  EXPECT_TRUE(event->starts_with("data: {\"flow_id\":")) << event->substr(0, 80);
}

// With a store that refuses the read of the machine record, a Machine report must not put
// the machine's own name over the operator's: nothing is written and the report fails.
TEST(MachineReportStore, FailedReadOfTheStoredRecordWritesNothing) {
  CardsService setup;
  const std::string user = unique_name("no-hget", '_');
  setup.redis.command({"ACL", "SETUSER", user, "on", ">pw", "~*", "&*", "+@all", "-hget"});
  const std::string port = server_setting("CORVANE_TEST_REDIS_PORT");
  // Seeded and read through the default user's connection in `setup`.
  CardsService service("redis://" + user + ":pw@127.0.0.1:" + port);
  service.start();
  const std::string stored =
      R"({"name":"Hall","serial":"M1","model":"X","slots":{},"timestamp":3,"position":null})";
  setup.redis.command({"HSET", service.key("machine"), "M1", stored});
  auto response = service.request(
      "POST", "/", service.json_auth(),
      R"({"flow_id":1,"data_type":"Machine","data":{"name":"Own","serial":"M1","model":"Y","slots":{}}})");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(setup.redis.hget(service.key("machine"), "M1"), stored);
  EXPECT_TRUE(service.service->process.wait_for_out(" ERROR corvane::http::machines: "))
      << service.service->process.out();
  setup.redis.command({"ACL", "DELUSER", user});
}

}  // namespace
}  // namespace corvane::testing
