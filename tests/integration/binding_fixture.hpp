#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "async_testing.hpp"
#include "channel_testing.hpp"
#include "clickhouse/init.hpp"
#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "http/router.hpp"
#include "http/structs/record.hpp"
#include "http/structs/user.hpp"
#include "http/web_sse.hpp"
#include "http_client.hpp"
#include "json/json.hpp"
#include "local_server.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "run_task.hpp"
#include "runtime/clock.hpp"
#include "runtime/workers.hpp"
#include "s3/store.hpp"
#include "test_servers.hpp"

// The binding and machine routes served in this process against the test Redis (under a
// prefix of its own) and the test ClickHouse (in a database of its own), with helpers that
// read the stores behind the routes' back.
namespace corvane::testing {

inline constexpr std::string_view test_secret = "binding test secret";

// Runs `task` on a worker of the runtime, where the pool's connections live.
template <typename T>
T on_worker(Task<T> task) {
  return run_on(runtime::worker_executor(), std::move(task));
}

// Loads Env with `settings`, then the Redis pool, the switched-off photo store and (unless
// `with_history` is false) the ClickHouse client with its schema; once per process.
inline void start_stores(std::initializer_list<std::pair<const char*, std::string>> settings,
                         bool with_history) {
  static std::once_flag once;
  std::call_once(once, [&] {
    ::setenv("CVN_AUTH_SECRET", std::string(test_secret).c_str(), 1);
    ::setenv("CVN_REDIS_DB", unique_name("binding-test").c_str(), 1);
    load_env(settings);
    redis::REDIS_POOL.emplace(redis::RedisManager(server_setting("CORVANE_TEST_REDIS_URI")), 16);
    http::auth::init_jwt_keys();
    // The photo store stays switched off: objects are taken and dropped.
    ASSERT_TRUE(on_worker(s3::init(std::nullopt)));
    if (!with_history) return;
    std::string url = server_setting("CORVANE_TEST_CLICKHOUSE_URL");
    const std::string authority = url.substr(url.find("://") + 3);
    const std::string uri = fmt::format("http://{}:{}@{}/{}", server_setting("CORVANE_TEST_CLICKHOUSE_USER"),
                                        server_setting("CORVANE_TEST_CLICKHOUSE_PASSWORD"), authority,
                                        unique_name("binding_test", '_'));
    auto started = on_worker(clickhouse::init(uri));
    ASSERT_TRUE(started) << started.error().message();
  });
}

inline std::string token() {
  auto issued =
      http::auth::claims::issue_token(http::auth::Keys(std::string(test_secret)), runtime::now_ms());
  return issued ? *issued : std::string();
}

class Routes {
 public:
  explicit Routes(http::Router router) : server_(std::move(router)) {}

  HttpResponse call(std::string_view method, std::string_view target,
                    std::optional<std::string_view> body = {}) {
    HttpClient client(server_.port());
    return checked(client.request(method, target, headers(), body), method, target);
  }

  // A client that keeps its connection, for requests that must run side by side.
  HttpClient connect() { return HttpClient(server_.port()); }

  static HeaderList headers() {
    return {{"authorization", "Bearer " + token()}, {"content-type", "application/json"}};
  }
  static HttpResponse checked(std::optional<HttpResponse> reply, std::string_view method,
                              std::string_view target) {
    if (!reply) throw std::runtime_error(fmt::format("no reply to {} {}", method, target));
    return std::move(*reply);
  }

 private:
  LocalServer server_;
};

// The notices published while it lives.
class Notices {
 public:
  Notices() : subscription_(http::web_sse::sender().subscribe(test_loop().get_executor())) {}

  // Every notice published so far and not taken yet.
  std::vector<std::string> take() {
    std::vector<std::string> texts;
    for (const std::string& event : take_events(subscription_)) texts.emplace_back(event_data(event));
    return texts;
  }

  // The data of the `type` notices taken now.
  std::vector<std::string> of_type(std::string_view type) {
    std::vector<std::string> data;
    const std::string suffix = fmt::format(R"(,"type":"{}"}})", type);
    for (const std::string& text : take()) {
      if (text.ends_with(suffix)) data.push_back(text.substr(8, text.size() - 8 - suffix.size()));
    }
    return data;
  }

 private:
  http::web_sse::NoticeChannel::Subscription subscription_;
};

inline std::optional<std::string> stored(std::string_view hash, std::string field) {
  auto value = on_worker(redis::hget(hash, std::move(field)));
  EXPECT_TRUE(value) << value.error().message();
  return value ? *value : std::nullopt;
}

inline void store(std::string_view hash, std::string field, std::string value) {
  auto written = on_worker(redis::hset(hash, std::move(field), std::move(value)));
  ASSERT_TRUE(written) << written.error().message();
}

inline http::user::User user_named(std::string name, std::optional<std::string> cron = std::nullopt) {
  return http::user::User{.group = std::nullopt,
                          .name = std::move(name),
                          .card = "",
                          .photo1 = "",
                          .photo2 = "",
                          .photo3 = "",
                          .cron = std::move(cron),
                          .timestamp = 1,
                          .sha256 = "ab12",
                          .extra = std::nullopt};
}

inline void store_user(std::string id, const http::user::User& user) {
  store(redis::names::user, std::move(id), json::write(user));
}

// The history rows of the user, oldest first.
inline std::vector<http::record::Record> history_of(std::string user_id) {
  const clickhouse::Client* client = clickhouse::CLICKHOUSE_CLIENT.find();
  if (client == nullptr) return {};
  auto rows =
      on_worker(client->query("SELECT ?fields FROM card_binding_records WHERE user_id = ? ORDER BY ts")
                    .bind(user_id)
                    .fetch_all<http::record::Record>());
  EXPECT_TRUE(rows) << rows.error().message();
  return rows ? *rows : std::vector<http::record::Record>();
}

}  // namespace corvane::testing
