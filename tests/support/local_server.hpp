#pragma once

#include <memory>

#include "http/router.hpp"
#include "http/server.hpp"

namespace corvane::testing {

// Serves `router` as the service does (CORS around it, connections on the runtime's
// workers) on 127.0.0.1 at a free port, with its accept loop on a thread of its own, until
// destroyed. For tests that need routes the service does not have.
class LocalServer {
 public:
  explicit LocalServer(http::Router router, http::ServerLimits limits = {});
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  unsigned short port() const noexcept { return port_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  unsigned short port_ = 0;
};

}  // namespace corvane::testing
