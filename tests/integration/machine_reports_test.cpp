/*
 * Posts machine reports and registry requests over HTTP and checks what they leave in Redis, what
 * they answer and what a web stream hears of them. Most tests seed a record as JSON text, send a
 * request, then read the record back either as text or parsed. Streams are opened before the
 * request whose notice they should carry. Together the tests fix which side wins for each field:
 * the stored record or the report.
 */
#include <thread>
#include <vector>

#include "async_testing.hpp"
#include "machine_link_fixture.hpp"

// POST / and the registry routes against the real Redis, with web clients listening.
namespace corvane::testing {
namespace {

using MachineReports = MachineLink;

constexpr std::string_view stored_m1 =
    R"({"name":"Hall","serial":"M1","model":"X","slots":{"1":"Idle","2":{"serial":"7","battery":5}},)"
    R"("timestamp":3,"position":{"longitude":1.0,"latitude":2.0,"height":3.0}})";

// The record is new, so the reported position is kept, the missing name becomes empty and the
// reported timestamp of 1 gives way to the server's time.
TEST_F(MachineReports, NewMachineIsStoredAsReportedAtNowAndAnnounced) {
  auto web = open("/web-sse");
  // Taken before the request, so a stored time at or above it must have been set while the report
  // was handled.
  const auto before = runtime::now_ms();
  auto response =
      report("Machine", R"({"serial":"N1","model":"X","slots":{"4":{"serial":"+0042","battery":9}},)"
                        R"("timestamp":1,"position":{"longitude":5,"latitude":6,"height":7}})");
  EXPECT_EQ(response.status, 200u);
  EXPECT_EQ(response.body, "");
  auto stored = json::read<structs::MachineData>(stored_machine("N1").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "");
  EXPECT_GE(stored->timestamp, before);
  ASSERT_TRUE(stored->position);
  EXPECT_EQ(stored->position->height, 7.0);
  // The slot reported the card as "+0042", while its record is found under "42": the serial is
  // stored in its plain number form.
  auto card = redis.hget(key("card"), "42");
  ASSERT_TRUE(card);
  EXPECT_NE(card->find("\"battery\":9"), std::string::npos) << *card;
  auto notice = web.next();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with(R"(data: {"data":{"model":"X","name":"","position":{"height":7.0,)"))
      << *notice;
  EXPECT_NE(notice->find(R"("type":"card_dispenser_updated"})"), std::string::npos);
}

// For a known machine the stored name and position win over the report, while model and slots come
// from the report.
TEST_F(MachineReports, MachineReportKeepsTheOperatorsNameAndPositionAndReplacesTheSlots) {
  store_machine("M1", std::string(stored_m1));
  ASSERT_EQ(report("Machine", R"({"name":"Other","serial":"M1","model":"Y","slots":{"9":"Error"},)"
                              R"("position":null})")
                .status,
            200u);
  auto stored = json::read<structs::MachineData>(*stored_machine("M1"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Hall");
  ASSERT_TRUE(stored->position);
  EXPECT_EQ(stored->position->longitude, 1.0);
  EXPECT_EQ(stored->model, "Y");
  // Slots 1 and 2 of the stored record are gone: a Machine report replaces the whole map and does
  // not merge it.
  EXPECT_EQ(json::write(stored->slots), R"({"9":"Error"})");

  // A stored record without position leaves the machine without one.
  store_machine("M2", R"({"name":"B","serial":"M2","model":"X","slots":{},"timestamp":0,"position":null})");
  report("Machine",
         R"({"serial":"M2","model":"X","slots":{},"position":{"longitude":1,"latitude":1,"height":1}})");
  EXPECT_NE(stored_machine("M2")->find(R"("position":null)"), std::string::npos);
}

// A Machine report carries a full record and can overwrite text that does not parse. Slots and
// Rent change only part of a record, so they need a readable one and answer 500 without it.
TEST_F(MachineReports, UnreadableStoredTextIsReplacedByAMachineReportButFailsSlotsAndRent) {
  store_machine("BAD", "{not json");
  EXPECT_EQ(report("Slots", R"({"serial":"BAD","slots":{"1":"Idle"}})").status, 500u);
  EXPECT_EQ(report("Rent", R"({"serial":"BAD","slot":{"index":1,"serial":"7","battery":1},)"
                           R"("user":{"id":"u","score":1,"pid":null}})")
                .status,
            500u);
  // Checked before the Machine report below, to show that the two failed reports left the text as
  // it was.
  EXPECT_EQ(stored_machine("BAD"), "{not json");
  EXPECT_EQ(report("Machine", R"({"name":"Mine","serial":"BAD","model":"X","slots":{}})").status, 200u);
  EXPECT_NE(stored_machine("BAD")->find(R"({"name":"Mine","serial":"BAD")"), std::string::npos);
}

// Slot 1 is overwritten, slot 2 is kept and "03" is added by the Slots report. The Rent for index
// 3 then writes the key "3" and leaves "03" alone, because slot keys are compared as text.
TEST_F(MachineReports, SlotsMergeIntoTheStoredRecordAndRentIdlesTheSlotOfItsIndex) {
  store_machine("M1", std::string(stored_m1));
  const auto before = runtime::now_ms();
  ASSERT_EQ(
      report("Slots", R"({"serial":"M1","slots":{"1":{"serial":"8","battery":4},"03":"Error"}})").status,
      200u);
  ASSERT_EQ(report("Rent", R"({"serial":"M1","slot":{"index":3,"serial":"7","battery":1},)"
                           R"("user":{"id":"u","score":1}})")
                .status,
            200u);
  auto stored = json::read<structs::MachineData>(*stored_machine("M1"));
  ASSERT_TRUE(stored);
  // The keys come out in text order, which puts "03" before "1".
  EXPECT_EQ(json::write(stored->slots),
            R"({"03":"Error","1":{"serial":"8","battery":4},"2":{"serial":"7","battery":5},"3":"Idle"})");
  EXPECT_GE(stored->timestamp, before);
  EXPECT_EQ(stored->name, "Hall");
  EXPECT_EQ(stored->model, "X");
  // Card 8 was named only in the Slots report, so that report also writes card records.
  EXPECT_TRUE(redis.hget(key("card"), "8"));
}

TEST_F(MachineReports, ReportsOfUnknownMachinesAndKindsWithoutHandlingChangeNothing) {
  auto web = open("/web-sse");
  // All of these are valid envelopes and so get 200 with an empty body, even where the data lacks
  // a field or has a wrong value such as "idle" for "Idle".
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Slots", R"({"serial":"U1","slots":{"1":{"serial":"5","battery":1}}})"},
      {"Rent", R"({"serial":"U1","slot":{"index":1,"serial":"5","battery":1},"user":{"id":"u","score":1}})"},
      {"QRCode", R"(["U1","code"])"},
      {"Heartbeat", "null"},
      {"CardRemoved", R"({"serial":"U1"})"},
      {"Eject", R"({"machine":"U1","slot_index":1})"},
      // Data that does not fit its kind is ignored.
      {"Machine", R"({"model":"X","slots":{}})"},
      {"Slots", R"({"serial":"U1","slots":{"1":"idle"}})"},
      {"Rent", R"({"serial":"U1"})"},
  };
  for (const auto& [type, data] : cases) {
    auto response = report(type, data);
    EXPECT_EQ(response.status, 200u) << type << " " << data;
    EXPECT_EQ(response.body, "");
  }
  // Redis drops a hash with no fields, so a missing key means that no machine was added under any
  // serial.
  EXPECT_EQ(redis.command({"EXISTS", key("machine")}).integer, 0);
  EXPECT_FALSE(redis.hget(key("card"), "5"));
  // No event within 300 ms counts as silence; the wait adds that time to each run.
  EXPECT_EQ(web.next(300ms), std::nullopt);
}

// An unknown data_type or a missing data field is refused with 422, unlike known kinds with unfit
// data, which get 200. The kind is case-sensitive: "machine" is not "Machine".
TEST_F(MachineReports, ReportBodiesThatAreNotEnvelopesAreRefusedAndTokensChecked) {
  EXPECT_EQ(post_json("/", R"({"flow_id":1,"data_type":"machine","data":{}})").status, 422u);
  EXPECT_EQ(post_json("/", R"({"flow_id":1,"data_type":"Machine"})").status, 422u);
  EXPECT_EQ(request("POST", "/", {{"content-type", "application/json"}}, "{}").status, 401u);
  EXPECT_EQ(request("GET", "/", auth()).status, 405u);
}

// Many reports of one machine at once, each changing another slot: every change survives.
TEST_F(MachineReports, ConcurrentReportsOfOneMachineLoseNoSlot) {
  store_machine("RACE",
                R"({"name":"R","serial":"RACE","model":"X","slots":{},"timestamp":0,"position":null})");
  // Even numbers send Rent and odd ones Slots, so 24 reports of each kind compete for the same
  // record and each names a slot of its own.
  constexpr int reports = 48;
  std::vector<std::thread> senders;
  // Sized before the threads start, so each thread writes only its own element and no lock is
  // needed.
  std::vector<unsigned> statuses(reports);
  for (int i = 0; i < reports; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    senders.emplace_back([&, i] {
      const std::string data = i % 2 == 0
                                   ? R"({"serial":"RACE","slot":{"index":)" + std::to_string(i) +
                                         R"(,"serial":"1","battery":1},"user":{"id":"u","score":1}})"
                                   : R"({"serial":"RACE","slots":{")" + std::to_string(i) + R"(":"Error"}})";
      statuses[i] = report(i % 2 == 0 ? "Rent" : "Slots", data).status;
    });
  }
  for (auto& sender : senders) sender.join();
  for (auto status : statuses) EXPECT_EQ(status, 200u);
  auto stored = json::read<structs::MachineData>(*stored_machine("RACE"));
  ASSERT_TRUE(stored);
  // Had one report written back a record read before another's change, a slot would be missing and
  // the count would be below 48.
  EXPECT_EQ(stored->slots.size(), static_cast<std::size_t>(reports));
}

// An empty registry gives an empty object in both forms, not an error.
TEST_F(MachineReports, ListGivesRecordsOrTheirTimesAndLeavesUnreadableOnesOut) {
  EXPECT_EQ(request("GET", "/machines", auth()).body, "{}");
  EXPECT_EQ(request("GET", "/machines?brief=true", auth()).body, "{}");
  store_machine("M1", std::string(stored_m1));
  store_machine("M2", R"({"serial":"M2","model":"X","slots":{}})");
  // Valid JSON but not a machine record; it must be left out of both lists without failing the
  // request.
  store_machine("M3", "[1]");
  auto full =
      request("GET", "/machines", {{"authorization", "Bearer " + token}, {"accept-encoding", "identity"}});
  EXPECT_EQ(full.status, 200u);
  EXPECT_EQ(full.header("content-encoding"), "identity");
  // M1 comes back unchanged, while M2, stored with three fields only, is filled up with an empty
  // name, time 0 and a null position.
  EXPECT_EQ(full.body,
            R"({"M1":)" + std::string(stored_m1) +
                R"(,"M2":{"name":"","serial":"M2","model":"X","slots":{},"timestamp":0,"position":null}})");
  EXPECT_EQ(request("GET", "/machines?brief=false&other=1", auth()).body, full.body);
  // The brief form maps each serial to its timestamp, so M2 shows the default 0. The flag takes
  // true or false; 1 is refused with 400.
  EXPECT_EQ(request("GET", "/machines?brief=true", auth()).body, R"({"M1":3,"M2":0})");
  EXPECT_EQ(request("GET", "/machines?brief=1", auth()).status, 400u);
  EXPECT_EQ(
      request("GET", "/machines", {{"authorization", "Bearer " + token}, {"accept-encoding", "x"}}).status,
      406u);
}

// The \n and \r\n in the raw string are JSON escapes, so the parsed serial holds real line breaks.
// The log must show them as backslash sequences and stay a single line.
TEST_F(MachineReports, ASerialWithLineBreaksCannotForgeALogLine) {
  // Must exist before the request, since the log line is written while the request is handled.
  StdoutCapture capture;
  const auto reply =
      request("PUT", "/machines", json_auth(),
              R"({"serial":"M1 not found\n2026-01-01 00:00:00.000  INFO corvane::http::record: )"
              R"(Inserted card binding record\r\nSet-Cookie: a=b","name":"n"})");
  const std::string log = capture.log_without_times();
  EXPECT_EQ(reply.status, 404u);
  EXPECT_EQ(log,
            "ERROR corvane::http::machines: Machine M1 not found\\n2026-01-01 00:00:00.000  INFO "
            "corvane::http::record: Inserted card binding record\\r\\nSet-Cookie: a=b not found\n");
}

// The web stream is opened first, so its first notice also shows that the refused updates before
// it sent none.
TEST_F(MachineReports, UpdateSetsNameAndPositionOfAStoredMachineOnly) {
  auto web = open("/web-sse");
  EXPECT_EQ(request("PUT", "/machines", json_auth(), R"({"serial":"NONE","name":"n"})").status, 404u);
  // An update of an unknown serial must not create a record.
  EXPECT_EQ(redis.command({"EXISTS", key("machine")}).integer, 0);
  store_machine("M1", std::string(stored_m1));
  EXPECT_EQ(request("PUT", "/machines", json_auth(), R"({"serial":"M1"})").status, 422u);

  // The body may also be an array with the fields in order: serial, name, position. The null
  // clears the stored position.
  auto response = request("PUT", "/machines", json_auth(), R"(["M1","Lobby",null])");
  EXPECT_EQ(response.status, 204u);
  EXPECT_EQ(response.body, "");
  // Only name and position differ from the seeded text; the timestamp stays 3, since an update
  // does not count as a report from the machine.
  EXPECT_EQ(
      stored_machine("M1"),
      R"({"name":"Lobby","serial":"M1","model":"X","slots":{"1":"Idle","2":{"serial":"7","battery":5}},)"
      R"("timestamp":3,"position":null})");
  auto notice = web.next();
  ASSERT_TRUE(notice);
  EXPECT_TRUE(notice->starts_with(R"(data: {"data":{"model":"X","name":"Lobby","position":null,)"))
      << *notice;

  ASSERT_EQ(request("PUT", "/machines", json_auth(),
                    R"({"serial":"M1","name":"L","position":{"longitude":9,"latitude":8,"height":7}})")
                .status,
            204u);
  // The whole numbers of the request are stored as 9.0, 8.0 and 7.0.
  EXPECT_NE(stored_machine("M1")->find(R"("position":{"longitude":9.0,"latitude":8.0,"height":7.0})"),
            std::string::npos);

  // An update needs the other fields of the stored record, so unreadable text gives 500 and is
  // left in place.
  store_machine("BAD", "{");
  EXPECT_EQ(request("PUT", "/machines", json_auth(), R"({"serial":"BAD","name":"n"})").status, 500u);
  EXPECT_EQ(stored_machine("BAD"), "{");
}

}  // namespace
}  // namespace corvane::testing
