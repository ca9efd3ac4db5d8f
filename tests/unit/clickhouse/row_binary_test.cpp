#include "clickhouse/row_binary.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "clickhouse/sql.hpp"
#include "rows.hpp"

namespace corvane::clickhouse {
namespace {

using testing::HistoryItem;
using testing::Record;

struct Flags {
  bool on = false;
  std::optional<std::int32_t> maybe;
  std::uint16_t small = 0;
  friend bool operator==(const Flags&, const Flags&) = default;
};
BOOST_DESCRIBE_STRUCT(Flags, (), (on, maybe, small))

TEST(RowBinary, WritesARecordColumnByColumn) {
  Record record{"Set", 17, "u1", "名", "Machine", "m-1", -2};
  std::string expected;
  expected += std::string("\x03Set", 4);
  expected += std::string("\x11\0\0\0\0\0\0\0", 8);
  expected += std::string("\x02u1", 3);
  expected += "\x03\xE5\x90\x8D";
  expected += "\x07Machine";
  expected += "\x03m-1";
  expected += std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
  EXPECT_EQ(encode_row(record), expected);
}

TEST(RowBinary, RoundTripsTheHistoryRows) {
  std::vector<Record> records = {
      {"Set", 0, "", "", "", "", 0},
      {"Del", std::numeric_limits<std::uint64_t>::max(), "5f1b2c3d4e5f6a7b8c9d0e1f", std::string(300, 'n'),
       "User", "a'b\\c", std::numeric_limits<std::int64_t>::min()},
  };
  std::vector<HistoryItem> items = {
      {1700000000000, 116.397128, 39.916527, 43.5f, 1, 87, 0, {}},
      {-1, -0.0, 1e-300, std::numeric_limits<float>::infinity(), 255, 0, 1, {1.5f, -2.25f, 3e38f}},
  };
  std::string record_bytes;
  for (const auto& r : records) record_bytes += encode_row(r);
  std::string item_bytes;
  for (const auto& i : items) item_bytes += encode_row(i);

  auto decoded_records = decode_rows<Record>(record_bytes);
  ASSERT_TRUE(decoded_records) << decoded_records.error().message();
  EXPECT_EQ(*decoded_records, records);
  auto decoded_items = decode_rows<HistoryItem>(item_bytes);
  ASSERT_TRUE(decoded_items) << decoded_items.error().message();
  EXPECT_EQ(*decoded_items, items);
}

TEST(RowBinary, CarriesNotANumberBitForBit) {
  HistoryItem item;
  item.latitude = std::numeric_limits<double>::quiet_NaN();
  item.custom_data = {std::numeric_limits<float>::quiet_NaN()};
  auto decoded = decode_rows<HistoryItem>(encode_row(item));
  ASSERT_TRUE(decoded);
  EXPECT_TRUE(std::isnan(decoded->at(0).latitude));
  EXPECT_TRUE(std::isnan(decoded->at(0).custom_data.at(0)));
}

TEST(RowBinary, WritesLengthsAsLeb128) {
  std::string out;
  row_binary::write(out, std::string(300, 'x'));
  EXPECT_EQ(out.substr(0, 2), "\xAC\x02");
  EXPECT_EQ(out.size(), 302u);
}

TEST(RowBinary, ReadsBoolNullableAndSmallIntegers) {
  std::vector<Flags> rows = {{true, std::nullopt, 65535}, {false, -7, 0}};
  std::string bytes = encode_row(rows[0]) + encode_row(rows[1]);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x01\x01\xFF\xFF", 4));
  auto decoded = decode_rows<Flags>(bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, rows);
}

TEST(RowBinary, ReadsAScalarAsARowOfOneColumn) {
  auto decoded = decode_rows<std::uint64_t>(std::string("\x19\0\0\0\0\0\0\0", 8));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, std::vector<std::uint64_t>{25});
}

TEST(RowBinary, FailsOnRowsThatDoNotMatch) {
  Record record{"Set", 17, "u1", "n", "Machine", "m-1", 5};
  std::string whole = encode_row(record);
  const std::pair<std::string, const char*> cases[] = {
      {whole.substr(0, whole.size() - 1), "cannot decode RowBinary row 1: column `ts`: not enough data"},
      {whole + whole.substr(0, 5), "cannot decode RowBinary row 2: column `mac`: not enough data"},
      {std::string("\x02\xC3\x28", 3) + whole.substr(4),
       "cannot decode RowBinary row 1: column `kind`: String is not valid UTF-8"},
      {std::string("\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01", 11),
       "cannot decode RowBinary row 1: column `kind`: length is not a valid LEB128 number"},
      {std::string("\x80", 1), "cannot decode RowBinary row 1: column `kind`: not enough data"},
  };
  for (const auto& [bytes, message] : cases) {
    auto decoded = decode_rows<Record>(bytes);
    ASSERT_FALSE(decoded) << message;
    EXPECT_EQ(decoded.error().message(), message);
  }
}

TEST(RowBinary, NamesTheColumnsInFieldOrder) {
  EXPECT_EQ(field_list(column_names<Record>()), "`kind`,`mac`,`user_id`,`user_name`,`agent`,`agent_id`,`ts`");
  EXPECT_EQ(field_list(column_names<HistoryItem>()),
            "`ts`,`longitude`,`latitude`,`height`,`located_by`,`battery`,`sos`,`custom_data`");
  EXPECT_TRUE(column_names<std::uint64_t>().empty());
}

}  // namespace
}  // namespace corvane::clickhouse
