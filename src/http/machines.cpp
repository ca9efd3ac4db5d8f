/*
 * Takes machine reports and operator edits and keeps one JSON record per machine in a Redis hash,
 * under its serial. A report enters at handle_report, is routed by its data type in dispatch,
 * converted to the type its handler takes and applied to the stored record. The changes made here
 * read, modify and write under the machine's lock, and store_machine both writes the record and
 * announces it. Listing reads the whole hash without those locks.
 */
#include "http/machines.hpp"

#include <algorithm>
#include <utility>

#include "http/auth/check_auth.hpp"
#include "http/extract.hpp"
#include "http/machines/rent.hpp"
#include "http/router.hpp"
#include "http/structs/command.hpp"
#include "http/structs_save_card.hpp"
#include "http/to_response.hpp"
#include "http/web_sse.hpp"
#include "json/json.hpp"
#include "log.hpp"
#include "redis/commands.hpp"
#include "runtime/clock.hpp"
#include "runtime/global.hpp"
#include "runtime/long_work.hpp"

namespace corvane::http::machines {
namespace {

constexpr std::string_view log_target = "corvane::http::machines";

// One lock per serial: changes to different machines do not wait for each other, while two changes
// to the same machine cannot both start from the old record and lose one of the results.
constinit runtime::Global<runtime::KeyedMutex<std::string>> machine_locks{"machine locks"};

Task<Result<std::optional<std::string>>> stored_text(std::string_view serial) {
  co_return co_await redis::hget(redis::names::machine, serial);
}

// Keeps three outcomes apart: no text gives an empty optional, a readable text the record, and an
// unreadable text an error. Callers rely on this to tell an unknown machine from a record that
// does not read.
Result<std::optional<structs::MachineData>> read_stored(std::optional<std::string> text) {
  if (!text) return std::optional<structs::MachineData>();
  auto record = json::read<structs::MachineData>(*text);
  if (!record) return std::move(record).failure();
  return std::optional<structs::MachineData>(std::move(*record));
}

// Report is deduced from the handler, so naming a handler in dispatch also picks the type its data
// is read as.
template <typename Report>
Task<Status> convert_and_handle(json::Value data, Task<Status> (*handle)(Report)) {
  auto report = json::from_value<Report>(std::move(data));
  // A report that does not fit its kind is answered like a handled one, unlogged.
  if (!report) co_return Status();
  co_return co_await handle(std::move(*report));
}

Task<void> save_cards(const json::Map<structs::SlotStatus>& slots) {
  for (const auto& [key, state] : slots) co_await structs::save_card(state);
}

}  // namespace

Task<Result<std::optional<structs::MachineData>>> get_machine(std::string_view serial) {
  auto text = co_await stored_text(serial);
  if (!text) co_return std::move(text).failure();
  co_return read_stored(std::move(*text));
}

// The caller must keep the returned guard until its write is done. change_machine takes this lock
// itself.
Task<MachineLock> lock_machine(std::string serial) {
  auto& locks = machine_locks.get_or_init([] { return runtime::KeyedMutex<std::string>(); });
  co_return co_await locks.lock(std::move(serial));
}

// Takes no lock, so the caller must already hold the one for `serial`. A failed write returns
// before the notice, so web clients hear only of records that were stored.
Task<Status> store_machine(std::string_view serial, const structs::MachineData& record) {
  auto written = co_await redis::hset(redis::names::machine, serial, json::write(record));
  if (!written) co_return written;
  web_sse::notify_card_dispenser_updated(record);
  co_return Status();
}

// Runs `change` on the record while the lock is held, then stores it. False means that no record
// exists under the serial; `change` is not called then and nothing is written.
Task<Result<bool>> change_machine(std::string serial, std::function<void(structs::MachineData&)> change) {
  auto lock = co_await lock_machine(serial);
  auto stored = co_await get_machine(serial);
  if (!stored) co_return std::move(stored).failure();
  if (!*stored) co_return false;
  change(**stored);
  auto written = co_await store_machine(serial, **stored);
  if (!written) co_return std::move(written).failure();
  co_return true;
}

std::string slot_key(std::uint32_t index) {
  return std::to_string(index);
}

// The stored name and position win over the report's, and `now` replaces its time. All else comes
// from the report, slots included, so a stored slot that the report leaves out disappears.
structs::MachineData merged_report(structs::MachineData report,
                                   const std::optional<structs::MachineData>& stored, std::int64_t now) {
  report.timestamp = now;
  if (stored) {
    report.name = stored->name;
    report.position = stored->position;
  }
  return report;
}

// Merges instead of replacing: with slots "1" and "2" stored and "2" and "3" reported, "1" stays,
// "2" is overwritten and "3" is added.
void apply_slots(structs::MachineData& record, json::Map<structs::SlotStatus> slots, std::int64_t now) {
  record.timestamp = now;
  for (auto& [key, state] : slots) record.slots.insert_or_assign(key, std::move(state));
}

void set_slot(structs::MachineData& record, std::uint32_t index, structs::SlotStatus state,
              std::int64_t now) {
  record.timestamp = now;
  record.slots.insert_or_assign(slot_key(index), std::move(state));
}

Task<Status> handle_machine(structs::MachineData report) {
  // Runs before the lock and the read, so the cards are handled even when reading the machine's
  // record then fails, and the lock is not held meanwhile.
  co_await save_cards(report.slots);
  const std::int64_t now = runtime::now_ms();
  auto lock = co_await lock_machine(report.serial);
  auto text = co_await stored_text(report.serial);
  // Without the stored record the operator's name and position would be overwritten by the
  // machine's own, so a failed read writes nothing.
  if (!text) co_return std::move(text).failure();
  // A stored text that does not read is replaced by the report.
  const auto stored = read_stored(std::move(*text));
  // A named object lets both arms of the conditional below be lvalues of one const type, so the
  // stored record is passed by reference and not copied.
  const std::optional<structs::MachineData> none;
  auto record = merged_report(std::move(report), stored ? *stored : none, now);
  // `report` has been moved from, so the serial is taken from the merged record.
  co_return co_await store_machine(record.serial, record);
}

Task<Status> handle_slots(structs::SlotsData report) {
  auto lock = co_await lock_machine(report.serial);
  auto stored = co_await get_machine(report.serial);
  if (!stored) co_return std::move(stored).failure();
  // Slots of a machine without a record are dropped: no record is created, no card is saved, and
  // the report still counts as handled.
  if (!*stored) co_return Status();
  const std::int64_t now = runtime::now_ms();
  co_await save_cards(report.slots);
  apply_slots(**stored, std::move(report.slots), now);
  co_return co_await store_machine(report.serial, **stored);
}

Task<Status> handle_rent(structs::RentData report) {
  const std::uint32_t index = report.slot.index;
  std::function<void(structs::MachineData&)> rented = [index](structs::MachineData& record) {
    // The time is read when the change runs, under the lock, not when the report arrives.
    set_slot(record, index, structs::SlotState::Idle, runtime::now_ms());
  };
  auto changed = co_await change_machine(std::move(report.serial), std::move(rented));
  // Only an error is passed on; a false, for an unknown machine, still counts as handled.
  if (!changed) co_return std::move(changed).failure();
  co_return Status();
}

Task<Status> handle_qrcode(structs::QrCodeData report) {
  // No lock is needed because nothing is written. A failed read and an unknown machine both just
  // skip the log line.
  auto stored = co_await get_machine(report.serial);
  if (stored && *stored) log::info(log_target, "qrcode: {}", json::debug_string(report));
  co_return Status();
}

Task<Status> dispatch(structs::FlowIdBody envelope) {
  using structs::DataType;
  auto& data = envelope.data;
  switch (envelope.data_type) {
    case DataType::Machine:
      co_return co_await convert_and_handle(std::move(data), handle_machine);
    case DataType::Slots:
      co_return co_await convert_and_handle(std::move(data), handle_slots);
    case DataType::Rent:
      co_return co_await convert_and_handle(std::move(data), handle_rent);
    case DataType::Return:
      co_return co_await convert_and_handle(std::move(data), handle_return);
    case DataType::Users:
      co_return co_await convert_and_handle(std::move(data), handle_users);
    case DataType::OfflineRecords:
      co_return co_await convert_and_handle(std::move(data), handle_offline_records);
    case DataType::QRCode:
      co_return co_await convert_and_handle(std::move(data), handle_qrcode);
    // These kinds change nothing and are answered like a handled report. With no default label, a
    // compiler can warn when a new DataType has no case.
    case DataType::Heartbeat:
    case DataType::EjectAll:
    case DataType::EjectGroup:
    case DataType::Eject:
    case DataType::Message:
    case DataType::OpenDoor:
    case DataType::CloseDoor:
    case DataType::CardRemoved:
      break;
  }
  co_return Status();
}

Task<Response> handle_report(Request& request) {
  auto envelope = json_body<structs::FlowIdBody>(request);
  if (!envelope) co_return std::move(envelope).error();
  auto handled = co_await dispatch(std::move(*envelope));
  if (!handled) {
    // The message goes to the log alone; the sender sees just the status.
    log::error(log_target, "{}", handled.error().message());
    co_return Response::empty(500);
  }
  co_return Response::empty(200);
}

// The stored records that read, as one object from serial to record (to its time when
// `brief`) in serial order; one step of `work` a record, which also frees its stored text
// (freed all at once, a hundred thousand texts hold the loop for a long step).
Task<std::string> machines_body(redis::Pairs entries, bool brief, runtime::LongWork& work) {
  // Sorting a hundred thousand serials takes tens of milliseconds: a step long in itself.
  work.run_long_step([&] { std::ranges::sort(entries, {}, &redis::Pairs::value_type::first); });
  std::string body = "{";
  // A time is at most 20 digits.
  body.reserve(to_response::body_room(entries, brief ? std::optional<std::size_t>(20) : std::nullopt));
  for (auto& [serial, text] : entries) {
    // A false ends the loop early with the records written so far; list_machines passes the same
    // `work` on to to_response.
    if (!co_await work.step()) break;
    // exchange moves the text into a temporary that dies with this statement, leaving an empty
    // string in the entry.
    auto record = json::read<structs::MachineData>(std::exchange(text, {}));
    if (!record) {
      log::error(log_target, "{}", record.error().message());
      continue;
    }
    // The body starts as "{", so a size above 1 means that an entry was written. Going by loop
    // position would leave a stray comma after a skipped first record.
    if (body.size() > 1) body += ',';
    json::write_string(body, serial);
    body += ':';
    if (brief) {
      json::write_to(body, record->timestamp);
    } else {
      json::write_to(body, *record);
    }
  }
  body += '}';
  co_return body;
}

Task<Response> list_machines(Request& request) {
  auto query = http::query<structs::ListMachinesQuery>(request);
  if (!query) co_return std::move(query).error();
  runtime::LongWork work(request.requester);
  auto entries = co_await redis::hgetall(redis::names::machine, work);
  if (!entries) co_return to_response::failed_read(log_target, entries.error(), work);
  auto body = co_await machines_body(std::move(*entries), query->brief.value_or(false), work);
  co_return co_await to_response::to_response(std::move(body), request.headers, work);
}

Task<Response> update_machine(Request& request) {
  auto body = json_body<structs::SetMachineBody>(request);
  if (!body) co_return std::move(body).error();
  auto lock = co_await lock_machine(body->serial);
  auto text = co_await stored_text(body->serial);
  if (!text) {
    log::error(log_target, "{}", text.error().message());
    co_return Response::empty(500);
  }
  if (!*text) {
    log::error(log_target, "Machine {} not found", body->serial);
    co_return Response::empty(404);
  }
  // Unlike in handle_machine, an unreadable text is an error here: the request supplies only a
  // name and a position, too little to replace the record.
  auto record = json::read<structs::MachineData>(**text);
  if (!record) {
    log::error(log_target, "{}", record.error().message());
    co_return Response::empty(500);
  }
  // The timestamp is left alone, so an operator's edit does not pass for a new machine report.
  record->name = std::move(body->name);
  record->position = body->position;
  auto written = co_await store_machine(body->serial, *record);
  if (!written) co_return Response::text(500, written.error().message());
  co_return Response::empty(204);
}

Router routes(Router router) {
  // The check is layered on the fresh router before the merge, apart from the routes that `router`
  // already holds.
  return std::move(router).merge(Router()
                                     .route("/", post(handle_report))
                                     .route("/machines", get(list_machines).put(update_machine))
                                     .route("/rent", post(rent_check))
                                     .route_layer(auth::check_auth::check_auth));
}

}  // namespace corvane::http::machines
