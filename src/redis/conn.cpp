/*
 * Opens a connection to one server or to a cluster, depending on how many URIs the text lists, and
 * hides the difference behind `RedisConn::send`.
 */
#include "redis/conn.hpp"

namespace corvane::redis {

Task<Result<Reply>> RedisConn::send(const Command& command, std::function<void()> begun) {
  if (auto* node = std::get_if<0>(&kind_))
    co_return co_await (*node)->send(encode(command), std::move(begun));
  // The cluster gets the command unencoded, since it needs the key to find the slot.
  co_return co_await std::get<1>(kind_)->send(command, std::move(begun));
}

Task<Result<RedisConn>> connect(std::string uri_text) {
  // The pieces are views into `uri_text`, which is therefore held by value.
  auto pieces = split_uri_list(uri_text);
  if (pieces.size() == 1) {
    auto uri = parse_redis_uri(pieces.front());
    if (!uri) co_return std::move(uri).failure();
    auto node = co_await NodeManager::connect(LinkSettings::from(*uri));
    if (!node) co_return std::move(node).failure();
    co_return RedisConn(std::move(*node));
  }
  auto nodes = cluster::parse_node_list(pieces);
  if (!nodes) co_return std::move(nodes).failure();
  auto connection = co_await cluster::ClusterConnection::connect(std::move(*nodes));
  if (!connection) co_return std::move(connection).failure();
  co_return RedisConn(std::move(*connection));
}

}  // namespace corvane::redis
