/*
 * Sends Redis commands to the cluster node that serves their key's slot and keeps trying through
 * redirections, lost links and transient errors. `connect` fills the slot map once; then `send`
 * picks a node with `route`, takes its link from `link_to` and judges the reply: return it, follow
 * a redirection, or pause and retry. A MOVED reply or a failure sets `refresh_needed_`, and the
 * next attempt, even that of a later command, reloads the map through `refresh_slots`. The map,
 * links and flag are shared without a lock, so sends must not overlap.
 */
#include "redis/cluster.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::redis::cluster {

Result<std::vector<RedisUri>> parse_node_list(const std::vector<std::string_view>& pieces) {
  std::vector<RedisUri> nodes;
  for (auto piece : pieces) {
    auto uri = parse_redis_uri(piece);
    if (!uri) return std::move(uri).failure();
    if (!nodes.empty()) {
      const auto& first = nodes.front();
      // Comparing with the first node covers all pairs. `connect` relies on this when it takes the
      // link settings from the first node alone.
      if (uri->username != first.username || uri->password != first.password || uri->tls != first.tls) {
        return fail("Redis cluster node URIs disagree on user name, password or TLS");
      }
    }
    nodes.push_back(std::move(*uri));
  }
  return nodes;
}

ClusterConnection::ClusterConnection(LinkSettings link_settings, std::vector<NodeAddress> seeds,
                                     ClusterSettings settings)
    : link_settings_(std::move(link_settings)), seeds_(std::move(seeds)), settings_(settings) {}

ClusterConnection::~ClusterConnection() {
  for (auto& [address, link] : links_) link->close();
}

Task<Result<std::unique_ptr<ClusterConnection>>> ClusterConnection::connect(std::vector<RedisUri> nodes,
                                                                            ClusterSettings settings) {
  if (nodes.empty()) co_return fail("Redis cluster node list is empty");
  auto link_settings = LinkSettings::from(nodes.front());
  link_settings.protocol = Protocol::Resp3;
  link_settings.connect_timeout = settings.connect_timeout;
  link_settings.silence_limit = settings.silence_limit;
  std::vector<NodeAddress> seeds;
  for (const auto& node : nodes) seeds.push_back(NodeAddress{node.host, node.port});

  auto connection = std::make_unique<ClusterConnection>(std::move(link_settings), std::move(seeds), settings);
  auto learnt = co_await connection->refresh_slots();
  if (!learnt) {
    co_return fail(fmt::format("Failed to connect to any Redis cluster node: {}", learnt.error().message()));
  }
  // The flag starts out true, so without this the first `send` would load the map again.
  connection->refresh_needed_ = false;
  co_return std::move(connection);
}

Task<Result<Reply>> ClusterConnection::send(const Command& command, std::function<void()> begun) {
  const std::string bytes = encode(command);
  const auto key = command_key(command);
  std::optional<Redirect> ask;
  auto pause = settings_.min_pause;
  // The first try is attempt 0, so `retries` = 2 allows three sends. Redirections count as
  // attempts too, which ends a loop of nodes pointing at each other.
  for (std::uint64_t attempt = 0;; ++attempt) {
    const bool last_try = attempt >= settings_.retries;
    // A failed refresh is not fatal: the flag stays set and this attempt routes by the old map.
    if (refresh_needed_ && co_await refresh_slots()) refresh_needed_ = false;

    const NodeAddress* routed = ask ? &ask->node : route(key);
    // A copy, because `routed` may point into `ask`, which is reset below while the target's host
    // is still needed.
    std::optional<NodeAddress> target = routed ? std::optional(*routed) : std::nullopt;
    Result<Reply> reply = fail(fmt::format("No Redis cluster node serves slot {}", key ? key_slot(*key) : 0));
    if (target) {
      auto link = co_await link_to(*target);
      if (!link) {
        reply = std::move(link).failure();
      } else if (ask) {
        // Redis honours ASKING only for the next command on the same connection, so both go out in
        // one send.
        reply = co_await (*link)->send(encode(Command("ASKING")) + bytes, 2);
      } else {
        reply = co_await (*link)->send(bytes, 1, begun);
      }
      if (!reply) lost_link(*target);
      // Without a descriptor for a link, the request fails now rather than after every retry.
      if (!reply && reply.error().kind() == Errc::out_of_descriptors) co_return reply;
    }
    ask.reset();

    if (reply && reply->is_error()) {
      if (auto redirect = parse_redirect(reply->text, target->host)) {
        if (last_try) co_return reply;
        if (redirect->kind == Redirect::Kind::Moved) {
          // The corrected slot serves the next attempt even if the refresh fails. ASK leaves the
          // map alone, as it holds for one command only.
          slots_.assign(redirect->slot, redirect->node);
          refresh_needed_ = true;
        } else {
          ask = std::move(redirect);
        }
        continue;
      }
      if (!is_transient_error(reply->text)) co_return reply;
    } else if (reply) {
      co_return reply;
    } else {
      refresh_needed_ = true;
    }
    if (last_try) co_return reply;

    asio::steady_timer timer(co_await asio::this_coro::executor, pause);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // With the default settings the pauses run 10, 20, 40, 80, 160, 320 and then 500 ms.
    // Redirections skip them.
    pause = std::min(pause * 2, settings_.max_pause);
  }
}

const NodeAddress* ClusterConnection::route(std::optional<std::string_view> key) const {
  if (key) return slots_.node_for(key_slot(*key));
  if (!slots_.nodes().empty()) return &slots_.nodes().front();
  return seeds_.empty() ? nullptr : &seeds_.front();
}

Task<Result<std::shared_ptr<Link>>> ClusterConnection::link_to(const NodeAddress& node) {
  auto address = node.text();
  if (auto it = links_.find(address); it != links_.end() && !it->second->broken()) co_return it->second;
  auto settings = link_settings_;
  settings.host = node.host;
  settings.port = node.port;
  auto link = co_await Link::open(std::move(settings));
  // Replaces a broken link under the same address; a failed open leaves the map of links as it
  // was.
  if (link) links_[address] = *link;
  co_return link;
}

void ClusterConnection::drop_link(const NodeAddress& node) {
  if (auto it = links_.find(node.text()); it != links_.end()) {
    it->second->close();
    links_.erase(it);
  }
}

void ClusterConnection::lost_link(const NodeAddress& node) {
  drop_link(node);
  lost_ = node;
}

Task<Status> ClusterConnection::refresh_slots() {
  std::vector<NodeAddress> candidates = slots_.nodes();
  for (const auto& seed : seeds_) {
    if (std::find(candidates.begin(), candidates.end(), seed) == candidates.end()) candidates.push_back(seed);
  }
  if (lost_) {
    // Stable, so the others keep their order: A, B, C with B lost becomes A, C, B.
    std::stable_partition(candidates.begin(), candidates.end(),
                          [this](const NodeAddress& node) { return node != *lost_; });
  }
  std::optional<Error> last_error;
  for (const auto& node : candidates) {
    auto link = co_await link_to(node);
    if (!link) {
      last_error = std::move(link).error();
      continue;
    }
    auto reply = co_await (*link)->send(encode(Command("CLUSTER").arg("SLOTS")));
    if (!reply) {
      drop_link(node);
      last_error = std::move(reply).error();
      continue;
    }
    if (reply->is_error()) {
      last_error = Error(std::move(reply->text));
      continue;
    }
    auto map = SlotMap::from_cluster_slots(*reply, node.host);
    if (!map) {
      last_error = std::move(map).error();
      continue;
    }
    // Replaced only by a map that parsed, so a failed refresh keeps the last usable layout.
    slots_ = std::move(*map);
    co_return Status();
  }
  co_return fail(last_error ? std::move(*last_error) : Error("Redis cluster node list is empty"));
}

}  // namespace corvane::redis::cluster
