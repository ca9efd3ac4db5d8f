#pragma once

#include <string_view>

#include "http/router.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

namespace corvane::http {

// The service's one router, with the routes of every module in their order.
Router assemble_router();

// Binds `address`, logs that it listens and serves `router` for ever; returns only the
// bind error. Runs on the calling thread's loop; connections go to the workers.
Task<Status> serve_router(std::string_view address, Router router);

// The last start-up step: assembles the router and serves it on "0.0.0.0:<CVN_HTTP_PORT>".
Task<Status> serve();

}  // namespace corvane::http
