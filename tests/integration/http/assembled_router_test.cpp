#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/serve.hpp"
#include "http_client.hpp"
#include "local_server.hpp"
#include "test_servers.hpp"

// The service's own router, as it assembles it, served in this process.
namespace corvane::http {
namespace {

using testing::HttpClient;
using namespace std::chrono_literals;

// "x" for every ":name" segment.
std::string target_of(const std::string& path) {
  std::string target;
  for (std::size_t start = 1; start <= path.size();) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    const auto segment = path.substr(start, slash - start);
    target += '/';
    target += segment.starts_with(':') ? "x" : segment;
    start = slash + 1;
  }
  return target;
}

// A client that waits for "100 Continue" before it sends its body gets every guarded route's
// 401 from the head alone: no token-less client can make the service read a body.
TEST(AssembledRouter, EveryGuardedRouteRefusesATokenlessBodyBeforeAskingForIt) {
  testing::load_env({});
  Router router = assemble_router();
  std::vector<Router::Route> guarded;
  std::ranges::copy_if(router.routes(), std::back_inserter(guarded), &Router::Route::layered);
  ASSERT_TRUE(
      std::ranges::any_of(guarded, [](const auto& r) { return r.method == "PUT" && r.path == "/groups"; }));
  testing::LocalServer server(std::move(router));
  for (const auto& route : guarded) {
    const auto request = route.method + " " + target_of(route.path);
    HttpClient client(server.port());
    client.send(request +
                " HTTP/1.1\r\nhost: x\r\ncontent-type: application/json\r\ncontent-length: 2000000\r\n"
                "expect: 100-continue\r\n\r\n");
    auto reply = client.read_response(5s);
    ASSERT_TRUE(reply) << request;
    EXPECT_EQ(reply->status, 401u) << request;
  }
}

}  // namespace
}  // namespace corvane::http
