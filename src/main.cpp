#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>

#include "cli.hpp"
#include "clickhouse/init.hpp"
#include "config.hpp"
#include "error.hpp"
#include "http/serve.hpp"
#include "log.hpp"
#include "redis/pool.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/host.hpp"
#include "runtime/workers.hpp"
#include "s3/store.hpp"

namespace corvane {
namespace {

// The start-up body, on the main thread; every step ends before the next begins.
Task<Status> run_server(int argc, char** argv) {
  Cli::parse(argc, argv);
  log::init_logging();

  const auto& env = ENV.load();
  if (!env) co_return env.failure();
  const std::string line = env->fmt() + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);

  co_await redis::init();
  if (auto ready = co_await clickhouse::init(env->clickhouse_uri); !ready) co_return ready;
  if (auto ready = co_await s3::init(env->s3_uri); !ready) co_return ready;
  co_return co_await http::serve();
}

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "fatal internal error: %s\n", what.c_str());
  std::fflush(stdout);
  std::_Exit(101);
}

std::string describe(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
  using namespace corvane;
  // A write to a connection the peer has closed fails on that connection alone.
  std::signal(SIGPIPE, SIG_IGN);
  // Buffers from 1 MiB up (photos, their Base64, large replies) get mappings of their own that
  // go back to the system when freed, so the memory follows what the photo budget lets be held.
  // Left alone the allocator raises this threshold after the first such free and keeps later
  // buffers in per-thread arenas, where freed memory stays resident.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // The runtime takes every descriptor it needs for itself now, under the highest limit it may
  // have: a limit too low for it ends start-up here, never a running server.
  runtime::raise_descriptor_limit();
  std::optional<asio::io_context> main_loop;
  try {
    runtime::workers();
    main_loop.emplace(1);
    runtime::make_reactor(*main_loop);
  } catch (const std::exception& e) {
    fatal(std::string("Failed building the Runtime: ") + e.what());
  }

  std::optional<Status> outcome;
  std::exception_ptr fault;
  try {
    asio::co_spawn(*main_loop, run_server(argc, argv), [&](std::exception_ptr e, Status status) {
      fault = std::move(e);
      outcome = std::move(status);
      main_loop->stop();
    });
    main_loop->run();
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) fatal(describe(fault));

  // Tasks still running are dropped; there is no orderly shut-down.
  runtime::workers().stop();
  if (outcome && !outcome->ok()) {
    const auto text = render_fatal(outcome->error());
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    std::_Exit(1);
  }
  std::_Exit(0);
}
