#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "redis/resp.hpp"
#include "result.hpp"

// Routing of commands over a Redis Cluster, without sockets.
namespace corvane::redis::cluster {

inline constexpr std::uint16_t slot_count = 16384;

std::uint16_t crc16(std::string_view data) noexcept;

// The hash slot of a key: the CRC16 of its hash tag (the text between the first "{" and the
// next "}", when that is not empty) or else of the whole key.
std::uint16_t key_slot(std::string_view key) noexcept;

// The key a command is routed by; none for commands that name no key.
std::optional<std::string_view> command_key(const Command& command);

struct NodeAddress {
  std::string host;
  std::uint16_t port = 0;

  std::string text() const;
  friend bool operator==(const NodeAddress&, const NodeAddress&) = default;
};

struct Redirect {
  enum class Kind : std::uint8_t { Moved, Ask };
  Kind kind;
  std::uint16_t slot;
  NodeAddress node;

  friend bool operator==(const Redirect&, const Redirect&) = default;
};

// Reads "MOVED <slot> <host>:<port>" and "ASK ..."; an empty host means the node that sent it.
std::optional<Redirect> parse_redirect(std::string_view error_text, std::string_view sender_host);

// Error replies after which the same command is sent again after a short pause.
bool is_transient_error(std::string_view error_text);

// Which master serves each slot.
class SlotMap {
 public:
  SlotMap();

  // From a reply of CLUSTER SLOTS sent to the node at `sender_host`.
  static Result<SlotMap> from_cluster_slots(const Reply& reply, std::string_view sender_host);

  const NodeAddress* node_for(std::uint16_t slot) const;
  void assign(std::uint16_t slot, const NodeAddress& node);
  const std::vector<NodeAddress>& nodes() const noexcept { return nodes_; }

 private:
  std::size_t index_of(const NodeAddress& node);

  static constexpr std::uint16_t unassigned = 0xFFFF;
  std::vector<NodeAddress> nodes_;
  std::vector<std::uint16_t> owner_;
};

}  // namespace corvane::redis::cluster
