#pragma once

#include <string>

#include "http/structs/report.hpp"
#include "http/structs/user.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

// The report kinds that change more than the machine record: returned cards, user lists and
// offline records. The dispatcher hands each its converted report and answers 500 on failure.
namespace corvane::http::machines {
Task<Status> handle_return(structs::SlotData data);
Task<Status> handle_users(structs::UsersData data);
Task<Status> handle_offline_records(structs::OfflineRecordsData data);

// Stores a user as a machine reported it: its photos given as Base64 become objects (an empty
// one deletes its object) and its digest and time stay as reported; the web clients are told.
Task<Result<user::User>> save_reported_user(user::User user, std::string id);
}  // namespace corvane::http::machines
