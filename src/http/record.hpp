#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"
#include "http/structs/record.hpp"

namespace corvane::http {
class Router;
}

// Binding records and position histories, read from ClickHouse.
namespace corvane::http::record {

// The conditions of `query` on `card_binding_records` as " where ... and ...", text values
// as escaped literals; the empty text when no filter key is given. The page keys play no
// part.
std::string build_record_filter(const RecordsQuery& query);

// A time bound of a query as `ts` holds it: bounds past the signed range mean "no bound",
// so they stop at its end instead of wrapping into the past.
std::int64_t signed_bound(std::uint64_t bound);

// "asc" or "desc" for a sort direction given in any letter case; none for any other text.
std::optional<std::string_view> sort_keyword(std::string_view order);

// Pages of `limit` rows that hold `count` rows, the last one partial. `limit` is at least 1.
std::uint32_t page_count(std::uint32_t count, std::uint32_t limit);

// The rows before page `page` (counting from 1), without wrapping.
std::uint64_t page_offset(std::uint32_t page, std::uint32_t limit);

// A card and the span, inclusive and in epoch milliseconds, during which the user held it.
struct Part {
  std::uint64_t card = 0;
  std::int64_t from = 0;
  std::int64_t to = 0;
  friend bool operator==(const Part&, const Part&) = default;
};

// The spans of the window [start, end] in which the user held a card, oldest first, from
// the user's binding records newest first (a bind found before the window given with `ts`
// set to `start`).
std::vector<Part> history_parts(const std::vector<Record>& newest_first, std::int64_t start,
                                std::int64_t end);

// "[(17, 100, 200), (17, 300, 400)]"
std::string format_parts(const std::vector<Part>& parts);

// The position query of one part, `area` and `fence` conditions when given.
std::string position_query(const Part& part, std::optional<std::uint16_t> area,
                           std::optional<std::uint16_t> fence);

// GET /records
Task<Response> list_records(Request& request);
// GET /histories
Task<Response> get_histories(Request& request);

// "/records" and "/histories", each with the header token check as its own layer.
Router routes(Router router);

}  // namespace corvane::http::record
