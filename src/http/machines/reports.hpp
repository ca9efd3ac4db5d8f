#pragma once

#include "http/structs/report.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

// The report kinds that change more than the machine record: returned cards, user lists and
// offline records. The dispatcher hands each its converted report and answers 500 on failure.
namespace corvane::http::machines {
Task<Status> handle_return(structs::SlotData data);
Task<Status> handle_users(structs::UsersData data);
Task<Status> handle_offline_records(structs::OfflineRecordsData data);
}  // namespace corvane::http::machines
