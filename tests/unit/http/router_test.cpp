/*
 * Runs in-memory requests through routers and checks which handler answers, with which path
 * parameters, and where a layer steps in. The handlers echo their name and parameters in the body,
 * so one string shows both the chosen route and the decoded segments. The token check answers 401
 * without calling on, which makes the reach of each layer visible in the status: a wrong method
 * gives 401 where the layer covers the whole path and 405 where it covers only methods.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "run_task.hpp"

namespace corvane::http {
namespace {

using testing::run;

// Builds a handler whose body is its name followed by each path parameter as key=value, in the
// order the router stored them. The name lives in the closure and not in the coroutine frame, so
// the handler has to outlive the task it returns.
Handler answer(std::string name) {
  return [name](Request& request) -> Task<Response> {
    std::string body = name;
    for (const auto& [key, value] : request.params) body += " " + key + "=" + value;
    co_return Response::text(200, body);
  };
}

// Stands in for the token check: lets through only requests that carry "authorization: ok".
Task<Response> check(Request& request, const Handler& next) {
  // A missing header compares as an empty optional and is refused like a wrong value. Returning
  // here without awaiting next means that neither the handler nor the body is touched.
  if (request.headers.first("authorization") != std::optional<std::string_view>("ok")) {
    co_return Response::empty(401);
  }
  co_return co_await next(request);
}

// Dispatches one request and runs it to the end. The request is a local that the coroutine uses by
// reference, so it has to stay alive until run returns. With token set it carries the header value
// that check accepts.
Response call(const Router& router, std::string method, std::string target, bool token = false) {
  Request request;
  request.method = std::move(method);
  request.target = std::move(target);
  if (token) request.headers.add("authorization", "ok");
  return run(router.dispatch(request));
}

// The fixed path /users/new is added after /users/:id on purpose of the matching cases: it still
// wins, so precedence does not come from the order of registration.
Router matching_router() {
  Router router;
  router.route("/", post(answer("root")))
      .route("/auth", get(answer("auth")))
      .route("/users", get(answer("users")))
      .route("/users/:id", get(answer("user")))
      .route("/users/new", get(answer("new user")))
      .route("/upload/:userId/:filename", get(answer("photo")))
      .route("/cmd/door/open", post(answer("open")));
  return router;
}

TEST(RouterMatching, MatchesSegmentBySegment) {
  const auto router = matching_router();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;
  };
  // The query is cut off before matching, and letter case counts. A trailing slash adds an empty
  // segment, which neither matches /auth nor fills a parameter. Paths are split before they are
  // decoded: in /upload/a%20b/c%2Fd%zz%4 the %2F becomes a slash inside filename instead of a new
  // segment, and the broken escapes %zz and %4 stay as written.
  const std::vector<Case> cases = {
      {"POST", "/", 200, "root"},
      {"GET", "/auth", 200, "auth"},
      {"GET", "/auth?x=1", 200, "auth"},
      {"GET", "/auth/", 404, ""},
      {"GET", "//", 404, ""},
      {"GET", "/AUTH", 404, ""},
      {"GET", "/users/abc", 200, "user id=abc"},
      {"GET", "/users/", 404, ""},
      {"GET", "/users/new", 200, "new user"},
      {"GET", "/users/abc/more", 404, ""},
      {"GET", "/upload/abc", 404, ""},
      {"GET", "/upload/u1/photo1.jpg", 200, "photo userId=u1 filename=photo1.jpg"},
      {"GET", "/upload/a%20b/c%2Fd%zz%4", 200, "photo userId=a b filename=c/d%zz%4"},
      {"GET", "/upload//photo1.jpg", 404, ""},
      {"POST", "/cmd/door/open", 200, "open"},
      {"POST", "/cmd/door", 404, ""},
      {"GET", "*", 404, ""},
      {"GET", "", 404, ""},
  };
  for (const auto& c : cases) {
    const auto response = call(router, c.method, c.target);
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(response.body, c.body) << c.method << " " << c.target;
  }
}

// A segment is handed over as text or not at all. U+0000 is text like any other character:
// an id is any text, and the stored JSON escapes it.
TEST(RouterMatching, RefusesSegmentsThatDoNotDecodeToUtf8) {
  const auto router = matching_router();
  struct Case {
    std::string target;
    unsigned status;
    std::string body;
  };
  // The refused bytes are, in turn, a byte that is never valid, a lead byte without its
  // continuation, an overlong form, a surrogate, and a sequence cut short. With two bad segments
  // the first one is named. The length 9 covers the eight characters of "user id=" plus the zero
  // byte, which a plain literal would lose.
  const std::vector<Case> cases = {
      {"/users/%FF", 400, "Invalid URL: segment `id` is not UTF-8"},
      {"/users/%C3%28", 400, "Invalid URL: segment `id` is not UTF-8"},
      {"/users/%C0%AF", 400, "Invalid URL: segment `id` is not UTF-8"},
      {"/users/%ED%A0%80", 400, "Invalid URL: segment `id` is not UTF-8"},
      {"/upload/u1/%E2%82", 400, "Invalid URL: segment `filename` is not UTF-8"},
      {"/upload/%FF/%FF", 400, "Invalid URL: segment `userId` is not UTF-8"},
      {"/users/%00", 200, std::string("user id=\0", 9)},
      {"/users/%C3%A9%E2%82%AC", 200, "user id=\u00e9\u20ac"},
  };
  for (const auto& c : cases) {
    const auto response = call(router, "GET", c.target);
    EXPECT_EQ(response.status, c.status) << c.target;
    EXPECT_EQ(response.body, c.body) << c.target;
  }
}

TEST(RouterMatching, AnswersAWrongMethodWith405AndAllow) {
  Router router;
  // Allow lists the methods in the order they were added, and a GET brings HEAD along right after
  // it. A path without GET, such as /cards, lists no HEAD.
  router.route("/users", get(answer("list")).post(answer("create")))
      .route("/cards", put(answer("put")).del(answer("delete")));
  auto response = call(router, "DELETE", "/users");
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.headers.first("allow"), std::optional<std::string_view>("GET,HEAD,POST"));
  EXPECT_EQ(response.body, "");
  response = call(router, "GET", "/cards");
  EXPECT_EQ(response.headers.first("allow"), std::optional<std::string_view>("PUT,DELETE"));
  // Methods are case-sensitive.
  EXPECT_EQ(call(router, "get", "/users").status, 405);
}

TEST(RouterMatching, RunsGetForHead) {
  Router router;
  router.route("/machines", get(answer("list")));
  // Dispatch returns the body of the GET handler for HEAD as well, so leaving it off the wire is
  // not the router's work.
  EXPECT_EQ(call(router, "HEAD", "/machines").body, "list");
  router.route("/sse", post(answer("reply")));
  // HEAD has no handler to borrow when the path has no GET, so it is a wrong method like any
  // other.
  EXPECT_EQ(call(router, "HEAD", "/sse").status, 405);
}

TEST(RouterBuilding, RefusesTheSameMethodTwiceAndOverlappingPaths) {
  Router router;
  router.route("/users/:id", get(answer("a")));
  // Mistakes in the table throw while it is built, not when a request arrives.
  EXPECT_THROW(router.route("/users/:id", get(answer("b"))), std::logic_error);
  // The method differs, but :id and :name match the same paths, so the parameter name has to agree
  // too.
  EXPECT_THROW(router.route("/users/:name", put(answer("b"))), std::logic_error);
  // A path has to start with a slash.
  EXPECT_THROW(router.route("users", get(answer("b"))), std::logic_error);
  // The layer names PUT, but only GET is set, so it would guard nothing.
  EXPECT_THROW(router.route("/cards", get(answer("b")).method_layer("PUT", check)), std::logic_error);
  // Another method under the identical path is no conflict; it joins the one already there.
  EXPECT_NO_THROW(router.route("/users/:id", put(answer("b"))));
}

// The three places a token check can sit, told apart by a wrong method on a known path.
Router placements() {
  Router router;
  // One method only.
  router.route("/groups", get(answer("get groups")).put(answer("set groups")).method_layer("PUT", check));
  // Per-path layer.
  router.route("/users", get(answer("list users")).post(answer("create user")).layer(check));
  // Route layer, on a separately built router merged into the main one; the path gains
  // methods from both sides.
  router.route("/auth", post(answer("authorize")));
  // The layer wraps the methods of this inner router only. After the merge /auth holds a guarded
  // GET beside the unguarded POST of the main router.
  router.merge(Router()
                   .route("/auth", get(answer("refresh")))
                   .route("/bindings", get(answer("list bindings")).put(answer("set bindings")))
                   .route_layer(check));
  return router;
}

TEST(TokenPlacement, OneMethodOnlyGuardsThatMethod) {
  const auto router = placements();
  EXPECT_EQ(call(router, "GET", "/groups").body, "get groups");
  EXPECT_EQ(call(router, "PUT", "/groups").status, 401);
  EXPECT_EQ(call(router, "PUT", "/groups", true).body, "set groups");
  // The layer belongs to PUT alone, so a method without a handler gets its 405 with no token asked
  // for.
  EXPECT_EQ(call(router, "PATCH", "/groups").status, 405);
}

TEST(TokenPlacement, PerPathLayerAlsoGuardsThe405) {
  const auto router = placements();
  EXPECT_EQ(call(router, "GET", "/users").status, 401);
  // HEAD runs the GET handler and so passes through the same layer.
  EXPECT_EQ(call(router, "HEAD", "/users").status, 401);
  // The layer wraps the whole path, its 405 answer included. Without a token the caller is not
  // told that DELETE does not exist here; with one, the 405 and its Allow list come through.
  EXPECT_EQ(call(router, "DELETE", "/users").status, 401);
  EXPECT_EQ(call(router, "GET", "/users", true).body, "list users");
  const auto response = call(router, "DELETE", "/users", true);
  EXPECT_EQ(response.status, 405);
  EXPECT_EQ(response.headers.first("allow"), std::optional<std::string_view>("GET,HEAD,POST"));
}

TEST(TokenPlacement, RouteLayerGuardsOnlyMatchedMethods) {
  const auto router = placements();
  EXPECT_EQ(call(router, "GET", "/bindings").status, 401);
  EXPECT_EQ(call(router, "GET", "/bindings", true).body, "list bindings");
  // No route matches PATCH, so the layer never runs and the token makes no difference.
  EXPECT_EQ(call(router, "PATCH", "/bindings").status, 405);
  EXPECT_EQ(call(router, "PATCH", "/bindings", true).status, 405);
  // The main router's own method on the same path stays unguarded.
  EXPECT_EQ(call(router, "POST", "/auth").body, "authorize");
  EXPECT_EQ(call(router, "GET", "/auth").status, 401);
  EXPECT_EQ(call(router, "GET", "/auth", true).body, "refresh");
  const auto response = call(router, "DELETE", "/auth");
  EXPECT_EQ(response.status, 405);
  // The list joins both routers: POST from the main one comes first, then GET and HEAD from the
  // merged one.
  EXPECT_EQ(response.headers.first("allow"), std::optional<std::string_view>("POST,GET,HEAD"));
  EXPECT_EQ(call(router, "POST", "/auth/").status, 404);
}

// A refused request's body is never read, wherever its check sits.
TEST(TokenPlacement, EveryLayerRunsBeforeTheBodyIsRead) {
  const auto router = placements();
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"PUT", "/groups"}, {"POST", "/users"}, {"PUT", "/bindings"}}) {
    // Declared before the request because its body reader keeps a reference to this flag.
    bool read = false;
    Request request;
    request.method = method;
    request.target = path;
    request.read_body = [&read]() -> Task<bool> {
      read = true;
      co_return true;
    };
    EXPECT_EQ(run(router.dispatch(request)).status, 401) << method << " " << path;
    EXPECT_FALSE(read) << method << " " << path;
    request.headers.add("authorization", "ok");
    // The same request now passes the check. The handlers never touch the body, so the flag shows
    // that dispatch itself reads it, after the layers have let the request through.
    EXPECT_EQ(run(router.dispatch(request)).status, 200) << method << " " << path;
    EXPECT_TRUE(read) << method << " " << path;
  }
}

TEST(TokenPlacement, ListsEveryMethodWithWhetherALayerGuardsIt) {
  std::vector<std::string> listed;
  // Methods are grouped by path in the order the paths first appeared, so the merged GET /auth
  // follows POST /auth. HEAD is not listed, and layered is set for all three placements.
  for (const auto& route : placements().routes())
    listed.push_back(route.method + " " + route.path + (route.layered ? " layered" : ""));
  EXPECT_EQ(listed, (std::vector<std::string>{"GET /groups", "PUT /groups layered", "GET /users layered",
                                              "POST /users layered", "POST /auth", "GET /auth layered",
                                              "GET /bindings layered", "PUT /bindings layered"}));
}

TEST(TokenPlacement, ResolvesAPerPathLayerToItsHandler) {
  const auto router = placements();
  std::vector<std::pair<std::string, std::string>> params;
  // The layer has to run even for a method without a handler, so this resolves to a call that then
  // produces the 401 or 405. Under a route layer the same situation resolves to MethodNotAllowed
  // directly.
  EXPECT_EQ(router.resolve("DELETE", "/users", params).kind, Router::Resolution::Kind::Call);
  EXPECT_EQ(router.resolve("DELETE", "/bindings", params).kind, Router::Resolution::Kind::MethodNotAllowed);
  EXPECT_EQ(router.resolve("GET", "/nowhere", params).kind, Router::Resolution::Kind::NotFound);
}

}  // namespace
}  // namespace corvane::http
