#pragma once

#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "redis/cluster.hpp"
#include "redis/node.hpp"
#include "redis/resp.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

namespace corvane::redis {

// One open Redis connection as the pool holds it: a reconnecting connection to one server or
// a connection to a cluster.
class RedisConn {
 public:
  explicit RedisConn(std::shared_ptr<NodeManager> node) : kind_(std::move(node)) {}
  explicit RedisConn(std::unique_ptr<cluster::ClusterConnection> cluster) : kind_(std::move(cluster)) {}

  // The reply to one command; a server's error reply is a reply, a failure is the client's.
  // `begun` as for Link::send.
  Task<Result<Reply>> send(const Command& command, std::function<void()> begun = {});

  bool is_cluster() const noexcept { return kind_.index() == 1; }

 private:
  std::variant<std::shared_ptr<NodeManager>, std::unique_ptr<cluster::ClusterConnection>> kind_;
};

// Opens one connection on a configured URI text: one server, or with "," the nodes of a
// cluster. A single server that cannot be reached is retried until it answers.
Task<Result<RedisConn>> connect(std::string uri_text);

}  // namespace corvane::redis
