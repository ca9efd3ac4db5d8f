#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/user.hpp"
#include "json/json.hpp"
#include "local_server.hpp"
#include "redis/commands.hpp"
#include "redis/pool.hpp"
#include "run_task.hpp"
#include "runtime/workers.hpp"
#include "s3/store.hpp"
#include "test_servers.hpp"
#include "text/base64.hpp"

// The user store against the test Redis and S3 store, in this process, with a small web
// server for photo addresses: /photo answers 200 with `photo_bytes`, /empty 204, /missing
// 404, /moved redirects to /photo, /elsewhere to an ftp address, /huge sends more than the
// download cap, /slow answers as /photo does after two seconds and /stall never answers.
namespace corvane::http::user::testing {

using namespace corvane::testing;

inline const std::string photo_bytes("\xFF\xD8\xFF\xE0 photo bytes \x00\x01", 18);

// Runs `task` on a worker of the runtime, where the pool's connections and the store's
// client live, and waits for it.
template <typename T>
T wait(Task<T> task) {
  return run_on(runtime::worker_executor(), std::move(task));
}

inline Task<Response> answer_after(std::chrono::seconds delay, std::string body) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  Response response = Response::empty(200);
  response.body = std::move(body);
  co_return response;
}

inline Router photo_routes() {
  auto fixed = [](unsigned status, std::string body) -> Handler {
    return [status, body](Request&) -> Task<Response> {
      Response response = Response::empty(status);
      response.body = body;
      co_return response;
    };
  };
  auto moved = [](std::string location) -> Handler {
    return [location](Request&) -> Task<Response> {
      Response response = Response::empty(302);
      response.headers.add("location", location);
      co_return response;
    };
  };
  Router router;
  router.route("/photo", get(fixed(200, photo_bytes)));
  router.route("/empty", get(fixed(204, "")));
  router.route("/missing", get(fixed(404, "no such photo")));
  router.route("/moved", get(moved("/photo")));
  router.route("/elsewhere", get(moved("ftp://127.0.0.1/photo.jpg")));
  router.route("/huge", get(fixed(200, std::string(16 * 1024 * 1024 + 1, 'x'))));
  router.route("/slow", get([](Request&) { return answer_after(std::chrono::seconds(2), photo_bytes); }));
  router.route("/stall", get([](Request&) { return answer_after(std::chrono::seconds(45), ""); }));
  return router;
}

// Loads the environment, the Redis pool and the object store once for the test program.
inline void start_stores() {
  const std::string store_uri = server_setting("CORVANE_TEST_S3_URL") + "/?bucket=" + unique_name("users");
  load_env(
      {{"CVN_REDIS_DB", unique_name("users")}, {"CVN_MAX_DELETED_USER", "2"}, {"CVN_S3_URI", store_uri}});
  redis::REDIS_POOL.emplace(redis::RedisManager(server_setting("CORVANE_TEST_REDIS_URI")), 8);
  Status store = wait(s3::init(store_uri));
  ASSERT_TRUE(store) << store.error().message();
  // The test store drops a bucket whose last object had a key with a leading "/".
  ASSERT_TRUE(wait(s3::put_object("keep", "")));
}

inline LocalServer& photo_server() {
  static auto* server = new LocalServer(photo_routes());
  return *server;
}

inline std::string photo_url(std::string_view path) {
  return fmt::format("http://127.0.0.1:{}{}", photo_server().port(), path);
}

inline SetUser body(std::string name, std::string photo1 = {}, std::string photo2 = {},
                    std::string photo3 = {}) {
  return SetUser{.group = "g",
                 .name = std::move(name),
                 .card = "card-1",
                 .photo1 = std::move(photo1),
                 .photo2 = std::move(photo2),
                 .photo3 = std::move(photo3),
                 .cron = "",
                 .extra = json::Value()};
}

// The object's bytes, or none when it cannot be fetched.
inline std::optional<std::string> object(std::string key) {
  auto fetched = wait(s3::get_object(std::move(key)));
  if (!fetched || !*fetched) return std::nullopt;
  auto bytes = wait((*fetched)->read_all());
  return bytes ? std::optional<std::string>(std::move(*bytes)) : std::nullopt;
}

inline std::optional<std::string> stored_text(const std::string& id) {
  auto text = wait(redis::hget(redis::names::user, id));
  return text ? *text : std::nullopt;
}

}  // namespace corvane::http::user::testing
