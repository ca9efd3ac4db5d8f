#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"
#include "http/structs/card.hpp"
#include "result.hpp"
#include "runtime/seam.hpp"

namespace corvane::http {
class Router;
}

// The card store: one compact JSON text per card in the hash `card`, under its mac in decimal.
namespace corvane::http::card {

// A card id as machines and the position data write it: an optional "+" and decimal digits
// (leading zeros allowed) within 64 bits; nothing else.
std::optional<std::uint64_t> parse_mac(std::string_view text);

// What a report of `battery` makes of the card: the stored record, or a new one when none
// is stored. A report time raises the timestamp (never lowers it); without one the
// timestamp becomes `now`.
Card reported_card(std::optional<Card> stored, std::uint64_t mac, std::uint8_t battery,
                   std::optional<std::int64_t> reported_at, std::int64_t now);

// What an operator's item makes of the card: the stored record updated, or a new one.
Card operator_card(SetCard item, std::optional<Card> stored, std::int64_t now);

// `[` + the stored texts joined by "," + `]`, the texts as they stand.
std::string join_cards(const std::vector<std::pair<std::string, std::string>>& entries);

// Every write of a card record goes through here: one HSET under the record's own mac.
Task<Status> set_card(Card card);

// Records that a card reported `battery`: one HGET, then `set_card`, under the card's lock
// (which each item of PUT /cards and each card of DELETE /cards take too). A stored text that does not read
// as a Card is an error and stays as it is; a record that would come out as the text already stored is not
// written again.
Task<Status> upsert_card(std::uint64_t mac, std::uint8_t battery, std::optional<std::int64_t> reported_at);

// GET /cards
Task<Response> list_cards(Request& request);
// PUT /cards
Task<Response> upsert_cards(Request& request);
// DELETE /cards
Task<Response> delete_cards(Request& request);

// "/cards" with the header token check as a per-path layer.
Router routes(Router router);

// Where a test holds one side of a race on a card.
inline runtime::Seam report_write_seam;  // an upsert that has read the card, before it writes
inline runtime::Seam card_lock_seam;     // a writer about to take the locks of its cards

}  // namespace corvane::http::card
