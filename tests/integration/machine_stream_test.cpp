/*
 * Opens real machine streams against the running server and checks the events they receive when
 * commands are posted. Flow ids tie the tests together: they run on across commands and
 * heartbeats, so each test checks that an id is one above the last instead of expecting fixed
 * numbers. Heartbeats can arrive between any two commands, and the reading loops must count their
 * ids but not take them for commands.
 */
#include "machine_link_fixture.hpp"

// GET and POST /sse and the command routes: what every open machine stream receives.
namespace corvane::testing {
namespace {

using MachineStream = MachineLink;

TEST_F(MachineStream, StreamOpensWithEventStreamHeadersBehindTheToken) {
  // Built directly instead of with open(), because the headers themselves are checked here.
  EventStreamClient stream(port(), "/sse", auth());
  ASSERT_TRUE(stream.head());
  EXPECT_EQ(stream.head()->status, 200u);
  EXPECT_EQ(stream.head()->header("content-type"), "text/event-stream");
  EXPECT_EQ(stream.head()->header("cache-control"), "no-cache");
  EXPECT_EQ(request("GET", "/sse", {}).status, 401u);
  EXPECT_EQ(request("GET", "/sse", {{"authorization", "Bearer " + token + "x"}}).status, 401u);
  // No token is sent, yet the answer is 405 and not 401: the method is judged before the token.
  EXPECT_EQ(request("PUT", "/sse", {}).status, 405u);
}

// A reply needs only its flow_id, given as an object or as a one-element array. Without one it is
// refused with 422.
TEST_F(MachineStream, RepliesOfMachinesAreReadAndDropped) {
  auto response = post_json("/sse", R"({"flow_id":5})");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "");
  EXPECT_EQ(post_json("/sse", "[9]").status, 200u);
  EXPECT_EQ(post_json("/sse", R"({"serial":"A"})").status, 422u);
  EXPECT_EQ(request("POST", "/sse", {{"content-type", "application/json"}}, R"({"flow_id":5})").status, 401u);
}

// Each route's command as every stream receives it: one unbroken run of flow ids, the same
// id on both streams, the payload's keys sorted.
TEST_F(MachineStream, EveryCommandReachesEveryStreamWithTheNextFlowId) {
  // Both streams must be open before the first command, since a stream does not get what was
  // pushed earlier.
  auto first = open("/sse");
  auto second = open("/sse");
  // Each entry belongs to the one at the same place in the list of pushed texts below, so the two
  // must be changed together. 4294967295 is the largest unsigned 32-bit value and must pass
  // unchanged.
  const std::pair<std::string_view, std::string_view> commands[] = {
      {"/cmd/eject-all", "{}"},
      {"/cmd/eject-all", R"({"machine":"M1"})"},
      {"/cmd/eject-group", R"({"machine":"M1","group_index":2})"},
      {"/cmd/eject", R"(["M1",4294967295])"},
      {"/cmd/rent", R"({"slot_index":2,"machine":"M1"})"},
      {"/cmd/send-message", R"({"machine":"M1","message":"hi\nthere ü","color":16711680})"},
      {"/cmd/door/open", R"({"machine":"M1","door_index":0,"close_after_s":30})"},
      {"/cmd/door/close", R"({"machine":"M1","door_index":1,"delay_s":5})"},
  };
  // Fields left out of a request still appear: an empty machine for eject-all, and null for the
  // rent message and for the user_id.
  const std::string_view pushed[] = {
      R"("data_type":"EjectAll","data":{"machine":""}})",
      R"("data_type":"EjectAll","data":{"machine":"M1"}})",
      R"("data_type":"EjectGroup","data":{"group_index":2,"machine":"M1"}})",
      R"("data_type":"Eject","data":{"machine":"M1","slot_index":4294967295}})",
      R"("data_type":"Rent","data":{"machine":"M1","message":null,"slot_index":2}})",
      R"("data_type":"Message","data":{"color":16711680,"machine":"M1","message":"hi\nthere ü","user_id":null}})",
      R"("data_type":"OpenDoor","data":{"close_after_s":30,"door_index":0,"machine":"M1"}})",
      R"("data_type":"CloseDoor","data":{"delay_s":5,"door_index":1,"machine":"M1"}})",
  };
  for (const auto& [path, body] : commands) {
    auto response = post_json(path, body);
    EXPECT_EQ(response.status, 200u) << path;
    EXPECT_EQ(response.body, "");
  }
  // The streams are read one after the other; events for the second wait until the first has been
  // checked.
  for (auto* stream : {&first, &second}) {
    std::optional<unsigned long long> previous;
    std::size_t command = 0;
    while (command < std::size(pushed)) {
      auto event = stream->next();
      ASSERT_TRUE(event);
      auto id = flow_id_of(*event);
      ASSERT_TRUE(id) << *event;
      // The first id is taken as it comes, because earlier pushes in this process have already
      // used some numbers.
      if (previous) {
        EXPECT_EQ(*id, *previous + 1) << *event;
      }
      previous = id;
      // A heartbeat takes a flow id like a command but does not move on in the expected list.
      if (event->find("\"Heartbeat\"") != std::string::npos) {
        EXPECT_EQ(*event, "data: {\"flow_id\":" + std::to_string(*id) +
                              R"(,"data_type":"Heartbeat","data":{}})" + "\n\n");
        continue;
      }
      EXPECT_EQ(*event,
                "data: {\"flow_id\":" + std::to_string(*id) + "," + std::string(pushed[command]) + "\n\n");
      ++command;
    }
  }
}

// Two accepted commands enclose the refused ones. If a refused one were pushed or used up an id,
// the run of ids or the count of commands between them would not fit.
TEST_F(MachineStream, RefusedCommandIsNotPushedAndUsesNoFlowId) {
  auto stream = open("/sse");
  ASSERT_EQ(post_json("/cmd/eject", R"({"machine":"M1","slot_index":1})").status, 200u);
  // Refused for a missing color; the next two for a negative slot index and for a missing
  // close_after_s.
  EXPECT_EQ(post_json("/cmd/send-message", R"({"machine":"M1","message":"hi"})").status, 422u);
  EXPECT_EQ(post_json("/cmd/eject", R"({"machine":"M1","slot_index":-1})").status, 422u);
  EXPECT_EQ(post_json("/cmd/door/open", R"({"machine":"M1","door_index":1})").status, 422u);
  EXPECT_EQ(request("POST", "/cmd/eject", {{"content-type", "application/json"}},
                    R"({"machine":"M1","slot_index":1})")
                .status,
            401u);
  EXPECT_EQ(request("GET", "/cmd/eject", auth()).status, 405u);
  ASSERT_EQ(post_json("/cmd/eject", R"({"machine":"M1","slot_index":2})").status, 200u);
  // The two accepted commands follow each other, with nothing but heartbeats between them.
  std::optional<unsigned long long> previous;
  int commands = 0;
  while (commands < 2) {
    auto event = stream.next();
    ASSERT_TRUE(event);
    auto id = flow_id_of(*event);
    ASSERT_TRUE(id);
    if (previous) {
      EXPECT_EQ(*id, *previous + 1);
    }
    previous = id;
    if (event->find("\"Heartbeat\"") == std::string::npos) ++commands;
  }
}

// The two commands differ in their machine name. If the stream replayed the earlier one, it would
// arrive first and the check for "after" would fail.
TEST_F(MachineStream, StreamOpenedAfterAPushDoesNotReceiveIt) {
  ASSERT_EQ(post_json("/cmd/eject", R"({"machine":"before","slot_index":1})").status, 200u);
  auto stream = open("/sse");
  ASSERT_EQ(post_json("/cmd/eject", R"({"machine":"after","slot_index":1})").status, 200u);
  auto event = stream.next_skipping_heartbeats();
  ASSERT_TRUE(event);
  EXPECT_NE(event->find(R"("machine":"after")"), std::string::npos) << *event;
}

// 100 messages of 60 KiB overfill the socket buffers of a client that stopped reading, so the
// stream waits in the middle of a write; when the client reads again everything comes, in
// order and whole.
TEST_F(MachineStream, AClientThatStoppedReadingGetsEveryMessageInOrderWhenItComesBack) {
  auto stream = open("/sse");
  const std::string text(60 * 1024, 'x');
  constexpr int messages = 100;
  for (int i = 0; i < messages; ++i) {
    // Called directly, as server and test share one process; this fills the stream without 100
    // HTTP requests. The texts alone come to 6,144,000 bytes.
    http::sse::send_message(
        {.machine = std::to_string(i), .user_id = std::nullopt, .message = text, .color = 1});
  }
  // Leaves the server time to write until the unread client holds it up.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::optional<unsigned long long> previous;
  // The index moves on only after a message, so heartbeats in between do not shift the expected
  // machine number.
  for (int i = 0; i < messages;) {
    auto event = stream.next();
    ASSERT_TRUE(event) << "message " << i;
    auto id = flow_id_of(*event);
    ASSERT_TRUE(id);
    if (previous) {
      // A dropped message would leave a gap in the ids, even if those after it were whole.
      EXPECT_EQ(*id, *previous + 1);
    }
    previous = id;
    if (event->find("\"Heartbeat\"") != std::string::npos) continue;
    const std::string expected = "data: {\"flow_id\":" + std::to_string(*id) +
                                 R"(,"data_type":"Message","data":{"color":1,"machine":")" +
                                 std::to_string(i) + R"(","message":")" + text + R"(","user_id":null}})" +
                                 "\n\n";
    // Compared inside EXPECT_TRUE so that a failure prints the first 80 characters and not two
    // texts of 60 KiB.
    EXPECT_TRUE(*event == expected) << "message " << i << ": " << event->substr(0, 80);
    ++i;
  }
}

}  // namespace
}  // namespace corvane::testing
