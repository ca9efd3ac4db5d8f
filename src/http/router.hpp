#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace corvane::http {

// The methods of one path with their handlers. Every layer, whatever its placement, runs
// before the request's body is read, so a refused request never has its body read.
class MethodRouter {
 public:
  MethodRouter& on(std::string_view method, Handler handler) &;
  MethodRouter&& on(std::string_view method, Handler handler) && {
    return std::move(on(method, std::move(handler)));
  }
  MethodRouter&& get(Handler handler) && { return std::move(*this).on("GET", std::move(handler)); }
  MethodRouter&& post(Handler handler) && { return std::move(*this).on("POST", std::move(handler)); }
  MethodRouter&& put(Handler handler) && { return std::move(*this).on("PUT", std::move(handler)); }
  MethodRouter&& patch(Handler handler) && { return std::move(*this).on("PATCH", std::move(handler)); }
  MethodRouter&& del(Handler handler) && { return std::move(*this).on("DELETE", std::move(handler)); }

  // Per-path layer: wraps everything the path answers, the 405 for a method it does not
  // serve included. The first layer added is the innermost.
  MethodRouter&& layer(Middleware middleware) &&;

  // Method layer: wraps the handler of `method` only, added before; the first layer added is
  // the innermost.
  MethodRouter&& method_layer(std::string_view method, Middleware middleware) &&;

 private:
  friend class Router;
  struct Method {
    std::string name;
    Handler handler;
    std::vector<Middleware> layers;
  };
  std::vector<Method> methods_;
  std::vector<Middleware> layers_;
};

MethodRouter get(Handler handler);
MethodRouter post(Handler handler);
MethodRouter put(Handler handler);
MethodRouter patch(Handler handler);
MethodRouter del(Handler handler);

// Routes by method and path. A path matches segment by segment; a ":name" segment matches
// one non-empty segment and is handed to the handler percent-decoded; a trailing "/" makes
// another path. Built once before serving, then shared read-only.
class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a path; a path given again gains the new methods. A method added twice to one
  // path is a programming fault.
  Router& route(std::string_view path, MethodRouter methods) &;
  Router&& route(std::string_view path, MethodRouter methods) && {
    return std::move(route(path, std::move(methods)));
  }

  // Route layer: wraps the method handlers of every route added so far, and nothing that
  // the router answers by itself (404, 405). Meant for a separately built router that is
  // then merged into the main one.
  Router& route_layer(Middleware middleware) &;
  Router&& route_layer(Middleware middleware) && { return std::move(route_layer(std::move(middleware))); }

  // Takes over every route of `other`, layers and all.
  Router& merge(Router other) &;
  Router&& merge(Router other) && { return std::move(merge(std::move(other))); }

  // One method of one path as added, and whether any layer sits in front of its handler.
  struct Route {
    std::string method;
    std::string path;
    bool layered = false;
  };
  // Every method of every path, paths in the order they were added.
  std::vector<Route> routes() const;

  struct Resolution {
    enum class Kind { Call, NotFound, MethodNotAllowed };
    Kind kind = Kind::NotFound;
    const Handler* handler = nullptr;  // for Call: what to call for this request
    std::string_view allow;            // for MethodNotAllowed: the path's methods
  };
  // Finds what answers `method` on `path` (the target without its query); fills `params`
  // only for a route with ":name" segments. A path with a per-path layer always resolves
  // to a Call, whose handler answers the 405 itself.
  Resolution resolve(std::string_view method, std::string_view path,
                     std::vector<std::pair<std::string, std::string>>& params) const;

  // The answer to a request whose head has been read: preflight, 404 and 405 by the router
  // itself, everything else by the route's layers and handler, with the CORS headers. Once
  // the layers let a request through, a ":name" segment that does not decode to UTF-8 is
  // answered 400; only then is the body read and the handler run.
  Task<Response> dispatch(Request& request) const;

 private:
  struct Path;
  struct Entry;
  std::vector<Entry> entries_;
};

// 405 with the `allow` header and an empty body.
Response method_not_allowed(std::string_view allow);

}  // namespace corvane::http
