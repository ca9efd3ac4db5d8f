#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "http/message.hpp"
#include "json/record.hpp"
#include "result.hpp"
#include "runtime/seam.hpp"

namespace corvane::http {
class Router;
}

// Card-user bindings: the hash `binding` maps a user id to the card's mac in decimal and
// `binding_reverse` the mac back to the user id. Every change is announced as
// `bindings_updated` and leaves one history row.
//
// Binds and unbinds run one at a time, process-wide, from their first check to their last
// Redis write: otherwise two of them could both find one card free and give it to two
// users. The history insert runs after that, outside the lock; the row's time is taken
// inside it.
namespace corvane::http::binding {

enum class BindingResult : std::uint8_t { Ok, NotFound, InternalError, AlreadyBound, CardUsed, NotBound };
CORVANE_KIND(BindingResult, Ok, NotFound, InternalError, AlreadyBound, CardUsed, NotBound)

// A card mac as machines send it: an optional "+" and decimal digits within 64 bits. The
// error names what was wrong: an empty text, an invalid digit or a value too large.
Result<std::uint64_t> read_mac(std::string_view text);

// `time` is the history row's time (epoch milliseconds), none for now; `user_name`,
// `agent` and `agent_id` go into the row as given. A mac of 0 unbinds the user's card (and
// the row of that unbind takes now). Fails only when a store command fails.
Task<Result<BindingResult>> bind_card(std::optional<std::int64_t> time, std::string user_id,
                                      std::uint64_t mac, std::string user_name, std::string agent,
                                      std::string agent_id);

// Removes the binding of `user_id` and `mac`, trusting that they belong together.
Task<Status> unbind_card(std::optional<std::int64_t> time, std::string user_id, std::uint64_t mac,
                         std::string user_name, std::string agent, std::string agent_id);

// Unbinds the card whose mac is `mac` in decimal as stored (no "+", no leading zeros) from its
// user; the ids of the users who lost it (none or one). A card whose user has no record
// stays bound.
Task<Result<std::vector<std::string>>> unbind_card_by_mac(std::optional<std::int64_t> time, std::string agent,
                                                          std::string agent_id, std::string mac);

// The card of the user; none also when the stored text is not a number.
Task<Result<std::optional<std::uint64_t>>> get_binding(std::string user_id);
// Every user with a card; users whose stored text is not a number are left out.
Task<Result<json::Map<std::uint64_t>>> get_bindings();
// The same, for looking cards up by user id.
using CardsByUser = std::unordered_map<std::string, std::uint64_t>;
Task<Result<CardsByUser>> get_cards_by_user();

// GET /bindings
Task<Response> list_bindings(Request& request);
// PUT /bindings
Task<Response> set_bindings(Request& request);
// DELETE /bindings
Task<Response> del_bindings_handler(Request& request);

// "/bindings" behind the header token check as a route layer.
Router routes(Router router);

// Where a test holds a change that is made, its lock let go, before its history row is written.
inline runtime::Seam history_row_seam;

}  // namespace corvane::http::binding
