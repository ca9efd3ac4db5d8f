/*
 * Writes one binding record to ClickHouse as an insert of its own, and reports the outcome only
 * through the log. The steps are fixed: create the inserter under the time limit, hand it the row,
 * then end it.
 */
#include "http/record_writer.hpp"

#include "clickhouse/init.hpp"
#include "log.hpp"

namespace corvane::http::record {
namespace {

constexpr std::string_view log_target = "corvane::http::record";

}  // namespace

Task<void> insert_card_binding_record(Record row) {
  const clickhouse::Client* client = clickhouse::CLICKHOUSE_CLIENT.find();
  if (client == nullptr) co_return;
  auto insert = client->with_time_limit(insert_timeout).insert<Record>("card_binding_records");
  if (!insert) {
    log::error(log_target, "Failed to create card binding record inserter: {}", insert.error().message());
    co_return;
  }
  Status written = insert->write(row);
  if (!written) log::error(log_target, "Failed to write card binding record: {}", written.error().message());
  // The coroutine waits only here, so this status tells how the insert ended.
  Status ended = co_await insert->end();
  if (!ended) {
    log::error(log_target, "Failed to end card binding record insert: {}", ended.error().message());
    co_return;
  }
  log::info(log_target, "Inserted card binding record");
}

}  // namespace corvane::http::record
