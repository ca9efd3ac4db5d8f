#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http/message.hpp"
#include "http/sse_frame.hpp"
#include "http/structs/card.hpp"
#include "http/structs/group.hpp"
#include "http/structs/machine.hpp"
#include "http/structs/user.hpp"
#include "json/record.hpp"
#include "runtime/global.hpp"

namespace corvane::http {
class Router;
}

// Change notices for the operators' web clients: every notice is one JSON text
// {"data":...,"type":...}, held on the channel as its event text and handed to every open
// /web-sse stream.
namespace corvane::http::web_sse {

using NoticeChannel = sse_frame::EventChannel;

inline constexpr std::size_t notice_capacity = 128;
using sse_frame::keep_alive_period;

// The process-wide notice channel, made on first use and never closed.
inline constinit runtime::Global<NoticeChannel> WEB_SSE_SENDER{"web SSE sender"};
NoticeChannel& sender();

// Each returns at once; with no stream open the notice reaches nobody.
void notify_card_dispenser_updated(structs::MachineData machine);
void notify_users_updated(json::Map<user::User> users);
void notify_groups_updated(std::vector<group::Group> groups);
// A mac of 0 tells that the user's binding was removed.
void notify_bindings_updated(json::Map<std::uint64_t> bindings);

// GET /web-sse
Task<Response> sse_handler(Request& request);

// GET /web-sse behind the token check that also takes the query key `jwt`, as a route layer.
Router routes(Router router);

}  // namespace corvane::http::web_sse
