/*
 * Starts one local HTTP server per test program with the machine, event-stream and command routes,
 * and gives tests helpers to talk to it. A test seeds or reads records through its own Redis
 * connection, sends requests over HTTP, and compares the reply, the stored text and the streamed
 * events. Server and key prefix are static and shared; the token and the Redis connection belong
 * to one test object.
 */
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "../e2e/cards_fixture.hpp"
#include "event_stream_client.hpp"
#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "http/cmd.hpp"
#include "http/machines.hpp"
#include "http/router.hpp"
#include "http/sse.hpp"
#include "http/web_sse.hpp"
#include "http_client.hpp"
#include "json/json.hpp"
#include "local_server.hpp"
#include "redis/pool.hpp"
#include "runtime/clock.hpp"
#include "test_servers.hpp"

// The machine link served in this process (machine, event-stream and command routes) on the
// test Redis under a key prefix of its own, with a valid token and a direct Redis connection.
namespace corvane::testing {

namespace structs = http::structs;

class MachineLink : public ::testing::Test {
 protected:
  static inline std::string prefix;
  static inline LocalServer* server = nullptr;

  // Test suites that alias this class share its statics, so the null check makes a second call
  // keep the running server and its prefix. The environment is loaded before the pool, the keys
  // and the routes are set up.
  static void SetUpTestSuite() {
    if (server != nullptr) return;
    prefix = unique_name("machine-link");
    const std::string uri = server_setting("CORVANE_TEST_REDIS_URI");
    load_env({{"CVN_REDIS_URI", uri}, {"CVN_REDIS_DB", prefix}, {"CVN_AUTH_SECRET", "test-secret"}});
    redis::REDIS_POOL.emplace(redis::RedisManager(uri), 16);
    http::auth::init_jwt_keys();
    http::Router router;
    router = http::machines::routes(std::move(router));
    router = http::sse::routes(std::move(router));
    router = http::web_sse::routes(std::move(router));
    router = http::cmd::routes(std::move(router));
    // Kept for the whole program: the heartbeat and the pool outlive every test.
    server = new LocalServer(std::move(router));
  }

  // Removes both hashes after each test, as the prefix stays the same and later tests expect to
  // begin with no machines.
  void TearDown() override {
    for (auto name : {"machine", "card"}) redis.command({"DEL", key(name)});
  }

  static unsigned short port() { return server->port(); }
  static std::string key(std::string_view name) { return prefix + ":" + std::string(name); }

  HeaderList auth() const { return {{"authorization", "Bearer " + token}}; }
  HeaderList json_auth() const {
    return {{"authorization", "Bearer " + token}, {"content-type", "application/json"}};
  }

  HttpResponse request(std::string_view method, std::string_view target, const HeaderList& headers,
                       std::optional<std::string_view> body = std::nullopt) {
    // A client of its own for each call lets several threads send requests at once.
    HttpClient client(port());
    auto response = client.request(method, target, headers, body);
    if (!response) throw std::runtime_error("no response to " + std::string(target));
    return std::move(*response);
  }
  HttpResponse post_json(std::string_view target, std::string_view body) {
    return request("POST", target, json_auth(), body);
  }
  // POST / with an envelope of `type` around `data`.
  HttpResponse report(std::string_view type, std::string_view data) {
    // The data goes in as raw JSON and the type without escaping, so callers must pass valid JSON
    // text.
    return post_json(
        "/", R"({"flow_id":1,"data_type":")" + std::string(type) + R"(","data":)" + std::string(data) + "}");
  }

  std::optional<std::string> stored_machine(const std::string& serial) {
    return redis.hget(key("machine"), serial);
  }
  void store_machine(const std::string& serial, const std::string& text) {
    redis.command({"HSET", key("machine"), serial, text});
  }

  EventStreamClient open(std::string_view target) {
    EventStreamClient stream(port(), target, auth());
    // A failed check is recorded, but the stream is still returned and the test goes on.
    EXPECT_TRUE(stream.head() && stream.head()->status == 200u);
    return stream;
  }

  std::string token = valid_token();
  DirectRedis redis{server_setting("CORVANE_TEST_REDIS_URI")};
};

}  // namespace corvane::testing
