#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "redis/link.hpp"
#include "redis/slots.hpp"
#include "redis/uri.hpp"

namespace corvane::redis::cluster {

struct ClusterSettings {
  // How often one command is sent again after a redirection or a failure.
  std::uint32_t retries = 4294967295u;
  std::chrono::milliseconds connect_timeout{1000};
  // A node that sends nothing for this long while a reply is owed counts as lost, and the
  // command goes to whoever serves its slot by then. Far above any pause a healthy node makes
  // (a fork for persistence, building a large reply) and of the order of the time a cluster
  // takes to vote out a master and promote its replica, to which it adds at most itself.
  std::chrono::milliseconds silence_limit{2000};
  std::chrono::milliseconds min_pause{10};
  std::chrono::milliseconds max_pause{500};
};

// A connection to a Redis Cluster: one link per master, opened on first use, and the slot map
// that routes each command to the master that serves its key. Used by one task at a time.
class ClusterConnection {
 public:
  // Learns the layout from the first listed node that answers; fails when none does.
  static Task<Result<std::unique_ptr<ClusterConnection>>> connect(std::vector<RedisUri> nodes,
                                                                  ClusterSettings settings = {});

  ClusterConnection(LinkSettings link_settings, std::vector<NodeAddress> seeds, ClusterSettings settings);
  ~ClusterConnection();
  ClusterConnection(const ClusterConnection&) = delete;
  ClusterConnection& operator=(const ClusterConnection&) = delete;

  // `begun` as for Link::send; a redirected command may call it for the redirection.
  Task<Result<Reply>> send(const Command& command, std::function<void()> begun = {});

 private:
  Task<Result<std::shared_ptr<Link>>> link_to(const NodeAddress& node);
  Task<Status> refresh_slots();
  const NodeAddress* route(std::optional<std::string_view> key) const;
  void drop_link(const NodeAddress& node);
  void lost_link(const NodeAddress& node);

  LinkSettings link_settings_;
  std::vector<NodeAddress> seeds_;
  ClusterSettings settings_;
  SlotMap slots_;
  bool refresh_needed_ = true;
  std::map<std::string, std::shared_ptr<Link>> links_;
  // The node whose link failed last: the slot map is asked of every other node first, as it
  // may still be gone, and would answer late or with its own outdated view.
  std::optional<NodeAddress> lost_;
};

// The checks every cluster node list passes: every piece a Redis URI of a TCP server, all
// agreeing on user name, password and TLS.
Result<std::vector<RedisUri>> parse_node_list(const std::vector<std::string_view>& pieces);

}  // namespace corvane::redis::cluster
