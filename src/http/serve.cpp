#include "http/serve.hpp"

#include <fmt/format.h>

#include <memory>
#include <string>

#include "config.hpp"
#include "http/auth.hpp"
#include "http/auth/check_auth.hpp"
#include "http/auth/routes.hpp"
#include "http/binding.hpp"
#include "http/card.hpp"
#include "http/cmd.hpp"
#include "http/group.hpp"
#include "http/machines.hpp"
#include "http/record.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/sse.hpp"
#include "http/statistics.hpp"
#include "http/user.hpp"
#include "http/web_sse.hpp"
#include "log.hpp"

namespace corvane::http {
namespace {

constexpr std::string_view log_target = "corvane::http";

}  // namespace

Router assemble_router() {
  Router router;
  // The token keys exist before any route; then the routes, in this order.
  auth::init_jwt_keys();
  router = auth::routes::routes(std::move(router));
  router = group::routes(std::move(router));
  router = user::routes(std::move(router));
  router = card::routes(std::move(router));
  router = machines::routes(std::move(router));
  router = binding::routes(std::move(router));
  router = record::routes(std::move(router));
  router.route("/statistics/onlines",
               get(statistics::statistics_onlines).layer(auth::check_auth::check_auth));
  router = sse::routes(std::move(router));  // starts the heartbeat task
  router = web_sse::routes(std::move(router));
  router = cmd::routes(std::move(router));
  return router;
}

Task<Status> serve_router(std::string_view address, Router router) {
  auto executor = co_await asio::this_coro::executor;
  auto acceptor = bind_listener(executor, address);
  if (!acceptor) co_return std::move(acceptor).failure();
  // Counted once everything the process holds for itself is open.
  auto bound = connection_bound();
  if (!bound) co_return std::move(bound).failure();
  log::info(log_target, "HTTP Server listening on {}", address);
  co_await accept_loop(std::move(*acceptor), std::make_shared<const Router>(std::move(router)),
                       ServerLimits{.connections = *bound});
  co_return Status();
}

Task<Status> serve() {
  // CORS is the outermost layer of every request; the server applies it around the router.
  auto router = assemble_router();
  const std::string address = fmt::format("0.0.0.0:{}", ENV->http_port);
  co_return co_await serve_router(address, std::move(router));
}

}  // namespace corvane::http
