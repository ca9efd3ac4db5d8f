/*
 * Finds the cluster node that a command belongs to. command_key picks the key, key_slot hashes it
 * to a slot, and SlotMap looks up the slot's owner as an index into its node list. The map is
 * filled from a CLUSTER SLOTS reply and can be changed slot by slot with assign; parse_redirect
 * reads the slot and node out of a redirect error.
 */
#include "redis/slots.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

#include "text/text.hpp"

namespace corvane::redis::cluster {
namespace {

constexpr std::array<std::uint16_t, 256> crc16_table = [] {
  std::array<std::uint16_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i << 8;
    // Only bit 15 is tested, so bits shifted above it do no harm and the cast below drops them.
    // Entry 1 is shifted up to 0x8000 and ends as 0x1021.
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
    table[i] = static_cast<std::uint16_t>(crc);
  }
  return table;
}();

// Commands that the service or its tests may send and that carry no key.
constexpr std::array<std::string_view, 12> keyless_commands = {"PING",   "INFO",     "CLUSTER", "HELLO",
                                                               "AUTH",   "SELECT",   "ECHO",    "TIME",
                                                               "DBSIZE", "FLUSHALL", "CONFIG",  "ASKING"};

// The 16-bit target makes std::from_chars refuse anything above 65535.
std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return port;
}

}  // namespace

std::uint16_t crc16(std::string_view data) noexcept {
  std::uint16_t crc = 0;
  // The unsigned type keeps bytes from 0x80 up from being sign-extended.
  for (unsigned char c : data) {
    crc = static_cast<std::uint16_t>((crc << 8) ^ crc16_table[((crc >> 8) ^ c) & 0xFF]);
  }
  return crc;
}

std::uint16_t key_slot(std::string_view key) noexcept {
  if (auto open = key.find('{'); open != std::string_view::npos) {
    // Keys "{user}:a" and "{user}:b" both hash just "user" and share a slot. Only the first "{"
    // counts, so "a{}{b}" is hashed whole.
    if (auto close = key.find('}', open + 1); close != std::string_view::npos && close > open + 1) {
      key = key.substr(open + 1, close - open - 1);
    }
  }
  return crc16(key) % slot_count;
}

// Any command not in the keyless list is routed by its first argument. The returned view points
// into `command`, which must outlive it.
std::optional<std::string_view> command_key(const Command& command) {
  const auto& args = command.args();
  if (args.size() < 2) return std::nullopt;
  for (auto name : keyless_commands) {
    if (text::iequals(args[0], name)) return std::nullopt;
  }
  return std::string_view(args[1]);
}

std::string NodeAddress::text() const {
  // A host with a colon is an IPv6 address and needs brackets to set the port apart: "::1" with
  // port 7000 gives "[::1]:7000".
  return host.find(':') == std::string::npos ? fmt::format("{}:{}", host, port)
                                             : fmt::format("[{}]:{}", host, port);
}

// "MOVED 3999 :6381" from sender "a" gives slot 3999 on host "a", port 6381. Text that does not
// fit the form gives nullopt, not a failure.
std::optional<Redirect> parse_redirect(std::string_view error_text, std::string_view sender_host) {
  Redirect::Kind kind;
  if (error_text.starts_with("MOVED ")) {
    kind = Redirect::Kind::Moved;
  } else if (error_text.starts_with("ASK ")) {
    kind = Redirect::Kind::Ask;
  } else {
    return std::nullopt;
  }
  auto rest = error_text.substr(error_text.find(' ') + 1);
  auto space = rest.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::uint16_t slot = 0;
  auto slot_text = rest.substr(0, space);
  auto [end, ec] = std::from_chars(slot_text.data(), slot_text.data() + slot_text.size(), slot);
  if (ec != std::errc() || end != slot_text.data() + slot_text.size() || slot >= slot_count)
    return std::nullopt;
  auto endpoint = rest.substr(space + 1);
  // The last colon is the one before the port, as an IPv6 host has colons of its own.
  auto colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(endpoint.substr(colon + 1));
  if (!port) return std::nullopt;
  auto host = endpoint.substr(0, colon);
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  if (host.empty()) host = sender_host;
  return Redirect{kind, slot, NodeAddress{std::string(host), *port}};
}

bool is_transient_error(std::string_view error_text) {
  for (std::string_view code : {"TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "LOADING"}) {
    // The code must be a whole word: a space or the end of the text has to follow it.
    if (error_text.starts_with(code) &&
        (error_text.size() == code.size() || error_text[code.size()] == ' ')) {
      return true;
    }
  }
  return false;
}

SlotMap::SlotMap() : owner_(slot_count, unassigned) {}

// One malformed range rejects the whole reply. Slots that no range covers stay unassigned.
Result<SlotMap> SlotMap::from_cluster_slots(const Reply& reply, std::string_view sender_host) {
  auto bad = [] { return fail("Invalid CLUSTER SLOTS reply"); };
  if (reply.type != ReplyType::Array) return bad();
  SlotMap map;
  for (const auto& range : reply.elements) {
    if (range.type != ReplyType::Array || range.elements.size() < 3) return bad();
    const auto& start = range.elements[0];
    const auto& stop = range.elements[1];
    const auto& master = range.elements[2];
    // These bounds keep the fill below inside owner_. Both ends are inclusive, hence the + 1: 0 to
    // 5460 sets 5461 slots.
    if (start.type != ReplyType::Integer || stop.type != ReplyType::Integer || start.integer < 0 ||
        stop.integer >= slot_count || start.integer > stop.integer) {
      return bad();
    }
    if (master.type != ReplyType::Array || master.elements.size() < 2 ||
        master.elements[0].type != ReplyType::BulkString || master.elements[1].type != ReplyType::Integer ||
        master.elements[1].integer <= 0 || master.elements[1].integer > 65535) {
      return bad();
    }
    std::string host = master.elements[0].text;
    // The range's slots keep their previous state, so node_for returns null for them unless
    // another range names an owner.
    if (host == "?") continue;  // a master whose endpoint the cluster does not know yet
    if (host.empty()) host = sender_host;
    auto node =
        map.index_of(NodeAddress{std::move(host), static_cast<std::uint16_t>(master.elements[1].integer)});
    std::fill(map.owner_.begin() + start.integer, map.owner_.begin() + stop.integer + 1,
              static_cast<std::uint16_t>(node));
  }
  return map;
}

// The pointer leads into nodes_ and may dangle once assign adds a node, since the vector can
// reallocate.
const NodeAddress* SlotMap::node_for(std::uint16_t slot) const {
  auto owner = owner_[slot % slot_count];
  return owner == unassigned ? nullptr : &nodes_[owner];
}

void SlotMap::assign(std::uint16_t slot, const NodeAddress& node) {
  owner_[slot % slot_count] = static_cast<std::uint16_t>(index_of(node));
}

// Nodes are only ever appended, so the indices already stored in owner_ stay valid.
std::size_t SlotMap::index_of(const NodeAddress& node) {
  auto it = std::find(nodes_.begin(), nodes_.end(), node);
  if (it != nodes_.end()) return static_cast<std::size_t>(it - nodes_.begin());
  nodes_.push_back(node);
  return nodes_.size() - 1;
}

}  // namespace corvane::redis::cluster
