/*
 * Answers two read-only requests from ClickHouse: a filtered, paged list of card binding records,
 * and the positions of the cards one user held during a time window. Both handlers parse the
 * query, take their own copy of the shared client and turn failures into plain text answers before
 * touching any rows. The list sends two statements built on one filter, a count and then the page.
 * The histories go through three stages: binding records are fetched, turned into spans of card
 * possession, and each span becomes one position query whose rows are appended to a single answer.
 * Nothing is kept between requests.
 */
#include "http/record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "clickhouse/init.hpp"
#include "http/auth/check_auth.hpp"
#include "http/extract.hpp"
#include "http/router.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "text/text.hpp"

namespace corvane::http::record {
namespace {

constexpr std::string_view log_target = "corvane::http::record";

Response not_configured() {
  return Response::text(501, "Not implemented");
}

Response query_failed(const Error& error) {
  return Response::text(500, "failed to query clickhouse: " + error.message());
}

class Conditions {
 public:
  // An absent value adds nothing, so callers can pass every optional key without testing it.
  // Column and comparison enter the text as they are and must be fixed strings; only the value
  // goes through literal().
  template <typename T>
  void add(std::string_view column, std::string_view comparison, const std::optional<T>& value) {
    if (!value) return;
    text_ += text_.empty() ? " where " : " and ";
    text_ += fmt::format("{} {} {}", column, comparison, clickhouse::literal(*value));
  }
  // Callable only on an expiring builder, as it moves the text out and leaves nothing to build on.
  std::string take() && { return std::move(text_); }

 private:
  std::string text_;
};

// Keeps an absent bound absent, so that Conditions::add leaves it out instead of comparing with a
// default.
std::optional<std::int64_t> optional_bound(const std::optional<std::uint64_t>& bound) {
  if (!bound) return std::nullopt;
  return signed_bound(*bound);
}

// Refused before any query: a limit of 0 would divide by zero, a page 0 would wrap round to
// a page far past the end, and a direction reaches the query only as a sort keyword.
std::optional<Response> reject_page(const RecordsQuery& query) {
  if (query.page == 0) return Response::text(400, "page counts from 1");
  if (query.limit == 0) return Response::text(400, "limit must be at least 1");
  if (query.order && !sort_keyword(*query.order)) return Response::text(400, "order must be asc or desc");
  // From here on list_records may divide by the limit and dereference sort_keyword without testing
  // again.
  return std::nullopt;
}

// Every record of the user at the window, newest first; when there is none, the last
// record before it, as far as it shows the user holding a card since before the window.
Task<Result<std::vector<Record>>> window_records(clickhouse::Client client, std::string user_id,
                                                 std::uint64_t start, std::uint64_t end) {
  RecordsQuery window;
  // Copied, not moved, because the second query below needs the same user.
  window.user_id = user_id;
  window.time_start = start;
  window.time_end = end;
  auto records = co_await client
                     .query("select ?fields from card_binding_records" + build_record_filter(window) +
                            " order by ts desc")
                     .fetch_all<Record>();
  if (!records || !records->empty()) co_return records;

  RecordsQuery before;
  before.user_id = std::move(user_id);
  before.time_end = start;
  auto last = co_await client
                  .query("select ?fields from card_binding_records" + build_record_filter(before) +
                         " order by ts desc limit 1")
                  .fetch_all<Record>();
  if (!last || last->empty()) co_return last;
  // After an unbind the user entered the window without a card, which is the same answer as having
  // no records at all.
  if (last->front().kind != "Set") co_return std::vector<Record>();
  // Moves the old bind to the window's edge, so the part begins there: a Set of card 17 at 40 with
  // the window 100 to 500 becomes the part (17, 100, 500).
  last->front().ts = signed_bound(start);
  co_return last;
}

}  // namespace

// The comparison is made while the value is still unsigned. A bound of 2^63 gives
// 9223372036854775807, where a bare cast would give a negative time.
std::int64_t signed_bound(std::uint64_t bound) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(bound, max));
}

std::string build_record_filter(const RecordsQuery& query) {
  Conditions conditions;
  conditions.add("kind", "=", query.kind);
  conditions.add("user_id", "=", query.user_id);
  conditions.add("mac", "=", query.mac);
  conditions.add("agent", "=", query.agent);
  conditions.add("agent_id", "=", query.agent_id);
  conditions.add("ts", ">=", optional_bound(query.time_start));
  conditions.add("ts", "<=", optional_bound(query.time_end));
  return std::move(conditions).take();
}

// The result is one of the two fixed literals, never the caller's text, so it can go into a
// statement as it is and outlives the request. "DESC" gives "desc".
std::optional<std::string_view> sort_keyword(std::string_view order) {
  for (std::string_view keyword : {"asc", "desc"}) {
    if (text::iequals(order, keyword)) return keyword;
  }
  return std::nullopt;
}

// Rounds up: 25 rows at 10 a page give 34 / 10 = 3, and 0 rows give 0 pages. The sum is made in 64
// bits because a count of 4294967295 with a limit of 10 would wrap to 8 in 32 bits and report no
// pages.
std::uint32_t page_count(std::uint32_t count, std::uint32_t limit) {
  return static_cast<std::uint32_t>((std::uint64_t{count} + limit - 1) / limit);
}

// Page 3 at 20 rows a page skips 40. Widening first keeps the product of two 32-bit numbers exact;
// page must not be 0.
std::uint64_t page_offset(std::uint32_t page, std::uint32_t limit) {
  return (std::uint64_t{page} - 1) * limit;
}

// Walks back in time, so an unbind is met before the bind it ends: the Del fixes the end of the
// part and the Set then supplies its start and completes it. For Del 17 at 200 and Set 17 at 100,
// the result is (17, 100, 200).
std::vector<Part> history_parts(const std::vector<Record>& newest_first, std::int64_t start,
                                std::int64_t end) {
  std::vector<Part> parts;
  // The end starts as the window's end, which is what a bind with no later unbind keeps.
  Part current{.card = 0, .from = start, .to = end};
  bool last_was_bind = false;
  for (const Record& record : newest_first) {
    current.card = record.mac;
    last_was_bind = record.kind == "Set";
    if (record.kind == "Del") current.to = record.ts;
    if (last_was_bind) {
      current.from = record.ts;
      parts.push_back(current);
    }
  }
  // The binding in force at the window's start began before it.
  if (!newest_first.empty() && !last_was_bind) {
    // A lone Del of card 17 at 200 in a window from 50 gives (17, 50, 200).
    current.from = start;
    parts.push_back(current);
  }
  // The parts were collected newest first, while the position rows are to be appended oldest part
  // first.
  std::ranges::reverse(parts);
  return parts;
}

std::string format_parts(const std::vector<Part>& parts) {
  std::string text = "[";
  for (const Part& part : parts) {
    // Only the opening bracket makes the size 1, so the first part gets no separator. An empty
    // list gives "[]".
    if (text.size() > 1) text += ", ";
    text += fmt::format("({}, {}, {})", part.card, part.from, part.to);
  }
  return text + "]";
}

// Everything put into the statement is a number, so no literal escaping is needed. The order is by
// time within this one part only.
std::string position_query(const Part& part, std::optional<std::uint16_t> area,
                           std::optional<std::uint16_t> fence) {
  std::string sql = fmt::format("select ?fields from position_data where mac = {} and ts >= {} and ts <= {}",
                                part.card, part.from, part.to);
  if (area) sql += fmt::format(" and area = {}", *area);
  if (fence) sql += fmt::format(" and fence = {}", *fence);
  return sql + " order by ts asc";
}

Task<Response> list_records(Request& request) {
  auto query = http::query<RecordsQuery>(request);
  if (!query) co_return std::move(query).error();
  if (auto rejection = reject_page(*query)) co_return std::move(*rejection);
  const clickhouse::Client* cell = clickhouse::CLICKHOUSE_CLIENT.find();
  if (cell == nullptr) co_return not_configured();
  clickhouse::Client client = *cell;

  const std::string filter = build_record_filter(*query);
  // The count and the page are separate statements, so a record inserted between them can show up
  // in one and not the other.
  auto count =
      co_await client.query("select count() from card_binding_records" + filter).fetch_one<std::uint64_t>();
  if (!count) co_return query_failed(count.error());
  auto items =
      co_await client
          .query(fmt::format("select ?fields from card_binding_records{} order by ts {} limit {} offset {}",
                             filter, *sort_keyword(query->order.value_or("desc")), query->limit,
                             page_offset(query->page, query->limit)))
          .fetch_all<Record>();
  if (!items) co_return query_failed(items.error());

  // A count beyond 32 bits is reported by its low 32 bits.
  const auto total_count = static_cast<std::uint32_t>(*count);
  PageResponse page{.items = std::move(*items),
                    .pagination = {.total_count = total_count,
                                   .total_pages = page_count(total_count, query->limit),
                                   .current_page = query->page,
                                   .items_per_page = query->limit}};
  co_return Response::json(200, json::write(page));
}

Task<Response> get_histories(Request& request) {
  auto query = http::query<HistoriesQuery>(request);
  if (!query) co_return std::move(query).error();
  const clickhouse::Client* cell = clickhouse::CLICKHOUSE_CLIENT.find();
  if (cell == nullptr) co_return not_configured();
  clickhouse::Client client = *cell;

  History history{.user_id = query->user_id, .items = {}};
  auto records = co_await window_records(client, query->user_id, query->time_start, query->time_end);
  if (!records) co_return query_failed(records.error());
  if (records->empty()) co_return Response::json(200, json::write(history));

  // The window is clamped just as it was in the record filter, so the parts and the records they
  // come from share the same limits.
  const auto parts = history_parts(*records, signed_bound(query->time_start), signed_bound(query->time_end));
  log::info(log_target, "Generate user history parts {} {}", query->user_id, format_parts(parts));
  // The queries run one after another, which keeps the rows in part order. If one fails, the rows
  // gathered so far are dropped and the whole request is answered 500.
  for (const Part& part : parts) {
    auto rows =
        co_await client.query(position_query(part, query->area, query->fence)).fetch_all<HistoryItem>();
    if (!rows) co_return query_failed(rows.error());
    history.items.insert(history.items.end(), std::make_move_iterator(rows->begin()),
                         std::make_move_iterator(rows->end()));
  }
  co_return Response::json(200, json::write(history));
}

Router routes(Router router) {
  // The check is a per-path layer, so it runs before the handler parses the query or looks for a
  // client.
  router.route("/records", get(list_records).layer(auth::check_auth::check_auth));
  router.route("/histories", get(get_histories).layer(auth::check_auth::check_auth));
  return router;
}

}  // namespace corvane::http::record
