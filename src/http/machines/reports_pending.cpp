#include "http/machines/reports.hpp"

// Stand-ins until these kinds are handled: a report of them fails, so the machine hears 500
// instead of a success that stored nothing.
namespace corvane::http::machines {

Task<Status> handle_return(structs::SlotData) {
  co_return fail("Return reports are not handled yet");
}

Task<Status> handle_users(structs::UsersData) {
  co_return fail("Users reports are not handled yet");
}

Task<Status> handle_offline_records(structs::OfflineRecordsData) {
  co_return fail("OfflineRecords reports are not handled yet");
}

}  // namespace corvane::http::machines
