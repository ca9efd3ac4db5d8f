#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/auth.hpp"
#include "http/auth/claims.hpp"
#include "http/router.hpp"
#include "http_client.hpp"
#include "local_server.hpp"
#include "run_task.hpp"
#include "runtime/clock.hpp"
#include "runtime/workers.hpp"
#include "test_servers.hpp"

// Routes of the service served in this process against the real stores: the stores' clients
// live on the runtime's workers, as in the service, and every wait is bounded.
namespace corvane::testing {

inline constexpr std::string_view route_test_secret = "route-test-secret";

// Loads Env with `settings` and the token secret, and makes the token keys. Once per program.
inline void load_route_env(std::initializer_list<std::pair<const char*, std::string>> settings) {
  ::setenv("CVN_AUTH_SECRET", std::string(route_test_secret).c_str(), 1);
  load_env(settings);
  http::auth::init_jwt_keys();
}

// Runs `task` on a worker of the runtime and waits for its value.
template <typename T>
T on_workers(Task<T> task) {
  return run_on(runtime::worker_executor(), std::move(task));
}

class RouteServer {
 public:
  explicit RouteServer(http::Router router) : server_(std::move(router)) {}

  HttpResponse get(std::string_view target, HeaderList headers = {}, bool with_token = true) const {
    if (with_token) headers.emplace_back("authorization", "Bearer " + token());
    HttpClient client(server_.port());
    auto response = client.request("GET", target, headers);
    if (!response) throw std::runtime_error("no response to GET " + std::string(target));
    return std::move(*response);
  }

 private:
  static std::string token() {
    auto token = http::auth::claims::issue_token(http::auth::Keys(route_test_secret), runtime::now_ms());
    return token ? *token : std::string();
  }

  LocalServer server_;
};

}  // namespace corvane::testing
