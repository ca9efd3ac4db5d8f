/*
 * Checks how location history and paged records are written, and how the query strings that ask
 * for them are read. The writing tests build structs by hand and compare exact text, with
 * attention to field order, float width and numbers JSON can't express. The query tests cover
 * percent-decoding, the difference between an empty and a missing parameter, and integer ranges.
 */
#include <gtest/gtest.h>

#include <limits>

#include "http/structs/record.hpp"
#include "json/json.hpp"

namespace corvane::http::record {
namespace {

TEST(HistoryWriting, FieldOrderAndFloatsOfTheirOwnWidth) {
  // NaN has no JSON form and is written as null. The height 0.1f must come out as 0.1; widened to
  // double first, it would show the extra digits of 0.10000000149011612.
  HistoryItem item{1700000000000, 120.1, std::numeric_limits<double>::quiet_NaN(), 0.1f, 1, 80, 0, {}};
  History history{"u1", {item}};
  EXPECT_EQ(json::write(history),
            R"({"user_id":"u1","items":[{"ts":1700000000000,"longitude":120.1,"latitude":null,"height":0.1,)"
            R"("located_by":1,"battery":80,"sos":0,"custom_data":[]}]})");
  // Infinity becomes null like NaN, and the whole number 3.0f keeps its ".0".
  item.custom_data = {1.5f, std::numeric_limits<float>::infinity(), 3.0f};
  EXPECT_EQ(json::write(item.custom_data), "[1.5,null,3.0]");
}

TEST(PageWriting, RecordsKeepTheirColumnOrder) {
  // The largest u64 must be written digit for digit; passing it through a double would round it.
  PageResponse page{{Record{"Set", 18446744073709551615u, "u", "N", "op", "1", 5}}, Pagination{1, 1, 1, 20}};
  EXPECT_EQ(
      json::write(page),
      R"({"items":[{"kind":"Set","mac":18446744073709551615,"user_id":"u","user_name":"N","agent":"op",)"
      R"("agent_id":"1","ts":5}],"pagination":{"total_count":1,"total_pages":1,"current_page":1,"items_per_page":20}})");
}

TEST(RecordsQueryReading, RequiredPageAndLimitOptionalFilters) {
  // kind= gives a present but empty string, not an absent one. %2B42 decodes to +42, and the
  // leading plus is accepted, giving 42. The unknown key is skipped.
  auto q = json::read_query<RecordsQuery>("page=1&limit=20&kind=&mac=%2B42&order=asc&unknown=x");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->page, 1u);
  EXPECT_EQ(q->kind, "");
  EXPECT_EQ(q->mac, 42u);
  EXPECT_EQ(q->order, "asc");
  EXPECT_FALSE(q->user_id);
  EXPECT_FALSE(json::read_query<RecordsQuery>("page=1&limit=2")->order);
  struct Case {
    std::string_view query;
    std::string_view error;
  };
  // An empty number is an invalid value, not a missing field. 4294967296 is one above the u32
  // range, and "1x" shows that trailing characters are not cut off.
  const Case cases[] = {
      {"page=1", "missing field `limit`"},
      {"page=-1&limit=2", "invalid value for `page`: string \"-1\", expected u32"},
      {"page=&limit=2", "invalid value for `page`: string \"\", expected u32"},
      {"page=4294967296&limit=2", "invalid value for `page`: string \"4294967296\", expected u32"},
      {"page=1&limit=2&limit=3", "duplicate field `limit`"},
      {"page=1&limit=2&time_start=1x", "invalid value for `time_start`: string \"1x\", expected u64"},
  };
  for (const auto& c : cases) {
    auto r = json::read_query<RecordsQuery>(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().message(), c.error) << c.query;
  }
}

TEST(HistoriesQueryReading, AreaIsSixteenBits) {
  // Both %20 and + decode to a space, so "a%20b+c" becomes "a b c". 65535 is the top of the 16-bit
  // range, and 65536 below fails.
  auto q = json::read_query<HistoriesQuery>("user_id=a%20b+c&time_start=1&time_end=2&area=65535");
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->user_id, "a b c");
  EXPECT_EQ(q->area, 65535);
  EXPECT_FALSE(q->fence);
  EXPECT_FALSE(json::read_query<HistoriesQuery>("user_id=a&time_start=1&time_end=2&area=65536"));
  EXPECT_FALSE(json::read_query<HistoriesQuery>("time_start=1&time_end=2"));
}

}  // namespace
}  // namespace corvane::http::record
