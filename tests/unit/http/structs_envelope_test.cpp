/*
 * Covers the envelope that carries a flow id, a data type and a free-form payload, and the reply
 * that refers back to a flow id. Reading is checked through a table of texts with exact messages.
 * Writing shows two orders in one text: the envelope keeps its field order while the payload, held
 * as a JSON value, has its keys sorted.
 */
#include <gtest/gtest.h>

#include "http/structs/command.hpp"
#include "http/structs/envelope.hpp"
#include "json/json.hpp"

namespace corvane::http::structs {
namespace {

// Success gives the fixed word "read", so the table loop can compare one string for both outcomes.
std::string error_of(std::string_view text) {
  auto r = json::read<FlowIdBody>(text);
  return r ? std::string("read") : r.error().message();
}

TEST(FlowIdBodyReading, AcceptsAndRejectsAsTheWireRulesSay) {
  struct Case {
    std::string_view text;
    std::string_view error;  // empty: reads
  };
  // A null data counts as given, while a missing data key fails. 18446744073709551615 is the
  // largest u64 and reads; one more no longer fits an integer, is taken as the float
  // 1.8446744073709552e19, and so fails as a wrong type, not as a wrong value. A data type may
  // also be written as an object with the variant name as key and null as value. Variant names are
  // case-sensitive, unknown keys are skipped, and the array form needs exactly three elements.
  const Case cases[] = {
      {R"({"flow_id":1,"data_type":"Slots","data":{}})", ""},
      {R"({"flow_id":1,"data_type":"machine","data":{}})",
       "unknown variant `machine`, expected one of `Machine`, `Heartbeat`, `Slots`, `Rent`, `Return`, "
       "`Users`, "
       "`EjectAll`, `EjectGroup`, `Eject`, `Message`, `OfflineRecords`, `OpenDoor`, `CloseDoor`, "
       "`CardRemoved`, "
       "`QRCode` at line 1 column 34"},
      {R"({"flow_id":1,"data_type":{"Heartbeat":null},"data":1})", ""},
      {R"({"flow_id":-1,"data_type":"Slots","data":{}})",
       "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"flow_id":1.5,"data_type":"Slots","data":{}})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {R"({"flow_id":18446744073709551616,"data_type":"Slots","data":{}})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 31"},
      {R"({"flow_id":18446744073709551615,"data_type":"Slots","data":{}})", ""},
      {R"({"flow_id":1,"data_type":"Slots"})", "missing field `data` at line 1 column 33"},
      {R"({"flow_id":1,"data_type":"Slots","data":null})", ""},
      {R"({"flow_id":1,"flow_id":2,"data_type":"Slots","data":{}})",
       "duplicate field `flow_id` at line 1 column 22"},
      {R"({"flow_id":1,"data_type":"Slots","data":{},"extra":[1,2]})", ""},
      {R"([3,"Heartbeat",{}])", ""},
      {R"([3,"Heartbeat"])",
       "invalid length 2, expected struct FlowIdBody with 3 elements at line 1 column 15"},
      {R"([3,"Heartbeat",{},4])",
       "invalid length 4, expected struct FlowIdBody with 3 elements at line 1 column 20"},
      {R"("x")", "invalid type: string \"x\", expected struct FlowIdBody at line 1 column 3"},
  };
  for (const auto& c : cases) {
    // An empty error in the table stands for success and is mapped to the word error_of returns.
    EXPECT_EQ(error_of(c.text), c.error.empty() ? "read" : c.error) << c.text;
  }
}

TEST(FlowIdBodyReading, KeepsDataAsAValue) {
  // The keys arrive in reverse order, so this also shows that object fields are matched by name
  // and not by place.
  auto body = json::read<FlowIdBody>(R"({"data":{"b":1,"a":[true,null]},"data_type":"Users","flow_id":7})");
  ASSERT_TRUE(body);
  EXPECT_EQ(body->flow_id, 7u);
  EXPECT_EQ(body->data_type, DataType::Users);
  // data came in as b, a and is written as a, b: the original key order is lost once it is held as
  // a value.
  EXPECT_EQ(json::write(body->data), R"({"a":[true,null],"b":1})");
}

TEST(FlowIdBodyWriting, KeepsEnvelopeOrderAndSortsThePayload) {
  FlowIdBody heartbeat{7, DataType::Heartbeat, json::Value::object()};
  EXPECT_EQ(json::write(heartbeat), R"({"flow_id":7,"data_type":"Heartbeat","data":{}})");
  RentCard rent{"M1", 2, std::nullopt};
  // The payload must be turned into a value before it fits the envelope. That step sorts its keys
  // and turns the empty message into null.
  FlowIdBody pushed{12, DataType::Rent, json::to_value(rent)};
  EXPECT_EQ(json::write(pushed),
            R"({"flow_id":12,"data_type":"Rent","data":{"machine":"M1","message":null,"slot_index":2}})");
}

TEST(SseResponseReading, DefaultsSerialAndErrorText) {
  // The array [9] reads with one element because the two fields after flow_id have defaults.
  // FlowIdBody above has none, so its short array fails.
  for (std::string_view text : {R"({"flow_id":9})", "[9]"}) {
    auto r = json::read<SseResponse>(text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->flow_id, 9u);
    EXPECT_EQ(r->serial, "");
    EXPECT_EQ(r->err_msg, "");
  }
  // flow_id has no default. Column 14 is the closing brace.
  auto missing = json::read<SseResponse>(R"({"serial":"A"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing field `flow_id` at line 1 column 14");
}

}  // namespace
}  // namespace corvane::http::structs
