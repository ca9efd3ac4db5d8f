#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

// Binding history and position history rows, the pages that carry them and their queries.
namespace corvane::http::record {

// One binding change; the fields are the columns of `card_binding_records`, in order.
struct Record {
  std::string kind;  // "Set" or "Del"
  std::uint64_t mac = 0;
  std::string user_id;
  std::string user_name;
  std::string agent;
  std::string agent_id;
  std::int64_t ts = 0;  // epoch milliseconds
  friend bool operator==(const Record&, const Record&) = default;
};
CORVANE_RECORD(Record, (kind, mac, user_id, user_name, agent, agent_id, ts))

// One position row of `position_data`, passed through unchanged.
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
CORVANE_RECORD(HistoryItem, (ts, longitude, latitude, height, located_by, battery, sos, custom_data))

struct History {
  std::string user_id;
  std::vector<HistoryItem> items;
};
CORVANE_RECORD(History, (user_id, items))

struct Pagination {
  std::uint32_t total_count = 0;
  std::uint32_t total_pages = 0;
  std::uint32_t current_page = 0;
  std::uint32_t items_per_page = 0;
};
CORVANE_RECORD(Pagination, (total_count, total_pages, current_page, items_per_page))

struct PageResponse {
  std::vector<Record> items;
  Pagination pagination;
};
CORVANE_RECORD(PageResponse, (items, pagination))

struct RecordsQuery {
  std::uint32_t page = 0;  // counting from 1
  std::uint32_t limit = 0;
  std::optional<std::string> kind;
  std::optional<std::string> user_id;
  std::optional<std::uint64_t> mac;
  std::optional<std::string> agent;
  std::optional<std::string> agent_id;
  std::optional<std::uint64_t> time_start;
  std::optional<std::uint64_t> time_end;
  std::optional<std::string> order;  // the route takes "desc" when absent
};
CORVANE_RECORD(RecordsQuery, (page, limit, kind, user_id, mac, agent, agent_id, time_start, time_end, order))

struct HistoriesQuery {
  std::string user_id;
  std::uint64_t time_start = 0;
  std::uint64_t time_end = 0;
  std::optional<std::uint16_t> area;
  std::optional<std::uint16_t> fence;
};
CORVANE_RECORD(HistoriesQuery, (user_id, time_start, time_end, area, fence))

}  // namespace corvane::http::record
