#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/machines/reports.hpp"
#include "http/message.hpp"
#include "http/structs/envelope.hpp"
#include "http/structs/machine.hpp"
#include "http/structs/report.hpp"
#include "result.hpp"
#include "runtime/keyed_mutex.hpp"

namespace corvane::http {
class Router;
}

// The machine records (one compact MachineData text per serial in the hash `machine`), the
// report route that keeps them current and the operators' registry routes.
namespace corvane::http::machines {

// The stored record of `serial`; absent when none is stored. A failed read and a stored
// text that does not read as a MachineData are errors.
Task<Result<std::optional<structs::MachineData>>> get_machine(std::string_view serial);

// Every read-change-write of one machine record runs under its serial's lock, so two
// reports of one machine (or a report and an operator's change) never lose each other's
// change. Held from the read to the write only; other machines never wait for it.
using MachineLock = runtime::KeyedMutex<std::string>::Guard;
Task<MachineLock> lock_machine(std::string serial);

// Writes `record` under `serial` and, once written, announces it to the web clients.
Task<Status> store_machine(std::string_view serial, const structs::MachineData& record);

// Under the machine's lock: reads the stored record, applies `change` and stores it. False
// when nothing is stored: then nothing is written or announced.
Task<Result<bool>> change_machine(std::string serial, std::function<void(structs::MachineData&)> change);

// The merge rules of the reports, without the store.

// A slot's key in the record: its index in decimal.
std::string slot_key(std::uint32_t index);
// A Machine report as it is stored: the report itself at `now`, with the operator's name and
// position of the stored record when there is one.
structs::MachineData merged_report(structs::MachineData report,
                                   const std::optional<structs::MachineData>& stored, std::int64_t now);
// A Slots report: each reported slot replaces the stored one; slots it does not name stay.
void apply_slots(structs::MachineData& record, json::Map<structs::SlotStatus> slots, std::int64_t now);
// A Rent or Return report: one slot set by its index.
void set_slot(structs::MachineData& record, std::uint32_t index, structs::SlotStatus state, std::int64_t now);

// The handling of the kinds kept here; each fails only when the store does.
Task<Status> handle_machine(structs::MachineData report);
Task<Status> handle_slots(structs::SlotsData report);
Task<Status> handle_rent(structs::RentData report);
Task<Status> handle_qrcode(structs::QrCodeData report);

// Runs the handling of the envelope's kind; kinds without one, and data that does not
// convert to the kind's record, succeed untouched.
Task<Status> dispatch(structs::FlowIdBody envelope);

// POST /: 200, or 500 with an ERROR line when the handling failed.
Task<Response> handle_report(Request& request);
// GET /machines
Task<Response> list_machines(Request& request);
// PUT /machines
Task<Response> update_machine(Request& request);

// POST /, GET and PUT /machines and POST /rent, behind the header token check as a route layer.
Router routes(Router router);

}  // namespace corvane::http::machines
