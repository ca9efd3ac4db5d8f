/*
 * Copies battery level and report time from a Redis hash into card records, again and again. The
 * loop in repeat_passes owns the timer and takes the pass as a function pointer, so a pass carries
 * nothing over and starts by reading the whole hash again.
 */
#include "redis/sync_card_positions.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "config.hpp"
#include "http/card.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "redis/commands.hpp"
#include "redis/keys.hpp"
#include "redis/position.hpp"
#include "runtime/workers.hpp"

namespace corvane::redis {
namespace {

constexpr std::chrono::seconds pause_between_passes{10};

}  // namespace

Task<void> copy_card_positions() {
  // Held for the whole pass; each card read and write borrows a second one.
  auto conn = co_await get_conn();
  if (!conn) co_return;
  auto positions =
      co_await query<Pairs>(**conn, Command("HGETALL").arg(key(ENV->tamberl_redis_db, names::position_data)));
  if (!positions) co_return;
  log::trace(log_target, "Positions: {}", positions->size());
  for (const auto& [field, value] : *positions) {
    auto mac = http::card::parse_mac(field);
    if (!mac) continue;
    auto report = json::read<PositionData>(value);
    // A field or value that does not parse costs only its own entry; the rest are still copied.
    if (!report) continue;
    (void)co_await http::card::upsert_card(*mac, report->battery, report->ts);
  }
}

Task<void> repeat_passes(Task<void> (*pass)(), std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    try {
      co_await pass();
    } catch (...) {
      runtime::report_fault("card-status copy pass failed", std::current_exception());
    }
    // Armed after the pass, so passes never overlap: a 3 s pass and a 10 s pause start one every
    // 13 s.
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

Task<void> sync_card_positions() {
  co_return co_await repeat_passes(&copy_card_positions, pause_between_passes);
}

}  // namespace corvane::redis
