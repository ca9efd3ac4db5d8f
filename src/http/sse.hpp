#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/message.hpp"
#include "http/sse_frame.hpp"
#include "http/structs/command.hpp"
#include "http/structs/envelope.hpp"
#include "http/structs/user.hpp"
#include "json/record.hpp"
#include "runtime/global.hpp"

namespace corvane::http {
class Router;
}

// The machine event channel: every command, user notice and heartbeat the service pushes to
// the machines is one FlowIdBody on it, numbered by FLOW_ID and held as its event text;
// every open /sse stream gets it.
namespace corvane::http::sse {

using MachineChannel = sse_frame::EventChannel;

inline constexpr std::size_t machine_capacity = 100;  // rounded up to 128 by the channel
inline constexpr std::chrono::seconds heartbeat_period{10};

// Both made on first use and never replaced.
inline constinit runtime::Global<MachineChannel> SSE_SENDER{"SSE sender"};
inline constinit runtime::Global<std::atomic<std::uint64_t>> FLOW_ID{"flow id"};

MachineChannel& sender();
// The number of the next pushed message; taken before the message is built, so a message
// nobody hears still uses one up.
std::uint64_t next_flow_id() noexcept;

// Each returns at once; with no stream open the message reaches nobody.
void send_eject_all(structs::EjectAll command);
void send_eject_group(structs::EjectGroup command);
void send_eject(structs::EjectOne command);
void send_rent(structs::RentCard command);
void send_message(structs::Message command);
void send_open_door(structs::OpenDoor command);
void send_close_door(structs::CloseDoor command);
// Logs the briefs at INFO, then pushes them with `machine` as the text given (empty when
// absent).
void sync_users(std::optional<std::string> machine, json::Map<user::UserBrief> users);

// For ever: waits `period`, then pushes a Heartbeat with `data` {}, heard or not.
Task<void> heartbeat_task(std::chrono::steady_clock::duration period = heartbeat_period);

// The event text of a pushed message: "data: " and its JSON text, keys in declaration
// order, then the empty line.
std::string event_text(const structs::FlowIdBody& body);

// GET /sse
Task<Response> sse_handler(Request& request);
// POST /sse: a machine's answer to a command, read and dropped.
Task<Response> sse_reply_handler(Request& request);

// Starts the heartbeat task, then adds GET and POST /sse behind the header token check as a
// route layer. Called once, so one heartbeat task exists.
Router routes(Router router);

}  // namespace corvane::http::sse
