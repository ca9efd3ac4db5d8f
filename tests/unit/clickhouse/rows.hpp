#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <string>
#include <vector>

// Local mirrors of the two history rows, field for field.
namespace corvane::clickhouse::testing {

struct Record {
  std::string kind;
  std::uint64_t mac = 0;
  std::string user_id;
  std::string user_name;
  std::string agent;
  std::string agent_id;
  std::int64_t ts = 0;
  friend bool operator==(const Record&, const Record&) = default;
};
BOOST_DESCRIBE_STRUCT(Record, (), (kind, mac, user_id, user_name, agent, agent_id, ts))

struct HistoryItem {
  std::int64_t ts = 0;
  double longitude = 0;
  double latitude = 0;
  float height = 0;
  std::uint8_t located_by = 0;
  std::uint8_t battery = 0;
  std::uint8_t sos = 0;
  std::vector<float> custom_data;
  friend bool operator==(const HistoryItem&, const HistoryItem&) = default;
};
BOOST_DESCRIBE_STRUCT(HistoryItem, (),
                      (ts, longitude, latitude, height, located_by, battery, sos, custom_data))

}  // namespace corvane::clickhouse::testing
