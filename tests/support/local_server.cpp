#include "local_server.hpp"

#include <openssl/crypto.h>

#include <boost/asio/io_context.hpp>
#include <stdexcept>
#include <thread>

#include "http/server.hpp"

namespace corvane::testing {

struct LocalServer::State {
  asio::io_context loop{1};
  std::thread thread;
};

LocalServer::LocalServer(http::Router router, http::ServerLimits limits) : state_(std::make_unique<State>()) {
  // OpenSSL's exit-time clean-up drops its thread-local key while the runtime's worker
  // threads still hold their error state, which the leak check then reports. The service
  // never runs that clean-up (it ends with _Exit); tests serving routes skip it the same way.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  auto acceptor = http::bind_listener(state_->loop.get_executor(), "127.0.0.1:0");
  if (!acceptor) throw std::runtime_error("bind failed: " + acceptor.error().message());
  port_ = acceptor->local_endpoint().port();
  asio::co_spawn(state_->loop,
                 http::accept_loop(std::move(*acceptor),
                                   std::make_shared<const http::Router>(std::move(router)), limits),
                 asio::detached);
  state_->thread = std::thread([loop = &state_->loop] { loop->run(); });
}

LocalServer::~LocalServer() {
  state_->loop.stop();
  state_->thread.join();
}

}  // namespace corvane::testing
