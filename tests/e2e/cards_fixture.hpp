/*
 * Gives end-to-end tests blocking calls to Redis and HTTP requests to a running service process.
 * DirectRedis runs its event loop on a second thread, while the test thread hands it tasks and
 * waits for the results. CardsService chooses its names and token and connects to Redis on
 * construction, but launches the service only in start. That gap lets a test seed data first;
 * request needs start to have run, since it takes the port from the running service.
 */
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "http_client.hpp"
#include "process.hpp"
#include "redis/commands.hpp"
#include "redis/conn.hpp"
#include "run_task.hpp"
#include "runtime/clock.hpp"
#include "test_servers.hpp"

// The service started on the test Redis under key prefixes of its own, a valid token, and a
// direct Redis connection for seeding and reading the keys behind the service's back.
namespace corvane::testing {

// One Redis connection on a loop of its own; each call waits for its reply.
class DirectRedis {
 public:
  // The work guard keeps io_.run() from returning while there is nothing to do. The thread must be
  // running before the connect call, which waits for it.
  explicit DirectRedis(std::string uri) : work_(io_.get_executor()), thread_([this] { io_.run(); }) {
    auto conn = call(redis::connect(std::move(uri)));
    if (!conn) throw std::runtime_error("test Redis: " + conn.error().message());
    conn_.emplace(std::move(*conn));
  }
  // The connection goes while its loop still exists. The thread has to be joined before its
  // destructor runs, or the program would terminate.
  ~DirectRedis() {
    conn_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // `args` must hold at least the command name.
  redis::Reply command(std::vector<std::string> args) {
    redis::Command command(args.front());
    for (std::size_t i = 1; i < args.size(); ++i) command.arg(args[i]);
    auto reply = call(redis::request(*conn_, std::move(command)));
    if (!reply) throw std::runtime_error("test Redis: " + reply.error().message());
    return std::move(*reply);
  }

  std::optional<std::string> hget(const std::string& key, const std::string& field) {
    auto reply = command({"HGET", key, field});
    // Nil stands for a missing key or a missing field, as distinct from a stored empty string.
    if (reply.type == redis::ReplyType::Nil) return std::nullopt;
    return reply.text;
  }

 private:
  template <typename T>
  T call(Task<T> task) {
    return run_on(io_.get_executor(), std::move(task));
  }

  // Members are built in this order: the thread uses io_, so io_ and the guard come before it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::optional<redis::RedisConn> conn_;
};

inline std::string valid_token() {
  auto token = http::auth::claims::issue_token(http::auth::Keys("test-secret"), runtime::now_ms());
  return token ? *token : std::string();
}

struct CardsService {
  // The test Redis; a "," list of the cluster's nodes works the same.
  std::string uri = server_setting("CORVANE_TEST_REDIS_URI");
  std::string prefix = unique_name("corvane");
  std::string tamberl = unique_name("tamberl");
  std::string token = valid_token();
  DirectRedis redis{uri};
  // Declared last and so destroyed first, while the Redis connection is still open.
  std::optional<RunningService> service;

  CardsService() = default;
  // The given address replaces the default before `redis` is built, so the connection goes to the
  // same servers as the service.
  explicit CardsService(std::string redis_uri) : uri(std::move(redis_uri)) {}

  void start(std::string log = "info") {
    // Colour is off because tests look for log lines as plain text, which colour codes would break
    // up.
    service.emplace(start_listening_service({{"CVN_REDIS_URI", uri},
                                             {"CVN_REDIS_DB", prefix},
                                             {"CVN_TAMBERL_REDIS_DB", tamberl},
                                             {"CVN_LOG", log},
                                             {"NO_COLOR", "1"}}));
  }

  std::string key(std::string_view name) const { return prefix + ":" + std::string(name); }

  HeaderList auth() const { return {{"authorization", "Bearer " + token}}; }
  HeaderList json_auth() const {
    return {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
  }

  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers,
                       std::optional<std::string_view> body = std::nullopt) {
    // Opens a new client for each request, so no connection state passes from one request to the
    // next.
    HttpClient client(service->port);
    auto response = client.request(method, target, headers, body);
    if (!response)
      throw std::runtime_error("no response to " + std::string(method) + " " + std::string(target));
    return std::move(*response);
  }
};

}  // namespace corvane::testing
