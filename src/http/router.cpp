/*
 * Builds the route table and answers requests from it. During set-up, route() folds each handler
 * and its layers into one nested callable, and merge() puts the paths into the table; conflicting
 * or malformed routes throw std::logic_error there, before serving. For a request, dispatch() asks
 * resolve() for the callable, runs it and adds the CORS headers. Inside the callable the layers
 * run from the outside in, then the path parameters are checked, the body is read and the handler
 * runs. resolve() hands out pointers and views into the table, so it must not change while
 * requests are running.
 */
#include "http/router.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <stdexcept>

#include "http/cors.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace corvane::http {
namespace {

struct Segment {
  std::string text;  // the literal, or the parameter name without ":"
  bool param = false;
};

// "/users/:id" gives the literal "users" and the parameter "id". Empty pieces are kept, so "/" is
// one empty segment and "/a/" is "a" followed by an empty one, which is what sets a trailing slash
// apart.
std::vector<Segment> parse_path(std::string_view path) {
  if (!path.starts_with('/'))
    throw std::logic_error(fmt::format("route path \"{}\" does not start with /", path));
  std::vector<Segment> segments;
  for (std::size_t start = 1;;) {
    const auto slash = path.find('/', start);
    // Without a further slash the length is huge, and substr cuts it to the end of the path.
    const auto text = path.substr(start, slash - start);
    if (text.starts_with(':')) {
      if (text.size() == 1)
        throw std::logic_error(fmt::format("route path \"{}\" has an unnamed parameter", path));
      segments.push_back({std::string(text.substr(1)), true});
    } else {
      segments.push_back({std::string(text), false});
    }
    if (slash == std::string_view::npos) return segments;
    start = slash + 1;
  }
}

// Takes the text by value, so the coroutine holds its own copy when it runs later.
Task<Response> answer_method_not_allowed(std::string allow) {
  co_return method_not_allowed(allow);
}

// The handler's own request parts, taken once every layer in front of it has let the
// request through: the path's segments as text, then the body.
Task<Response> with_request_parts(Request& request, const Handler& handler) {
  for (const auto& [name, value] : request.params) {
    if (!text::valid_utf8(value))
      co_return Response::text(400, fmt::format("Invalid URL: segment `{}` is not UTF-8", name));
  }
  // A request without a body reader goes to the handler with the body it already has.
  if (request.read_body) {
    const bool read = co_await request.read_body();
    // False means that the body could not be taken from the connection. A body that is too long or
    // malformed still counts as read, with body_error set for the handler to answer.
    if (!read) co_return Response::empty(400);
  }
  co_return co_await handler(request);
}

// The returned task refers to the handler stored in this closure, so the closure must outlive the
// task. It does, as it sits in the route table.
Handler innermost(Handler handler) {
  return [handler = std::move(handler)](Request& request) { return with_request_parts(request, handler); };
}

// Each call puts one more layer on the outside: wrapping with A and then B runs B, A, handler. A
// layer that answers without calling next keeps the request from everything inside it.
Handler wrap(Middleware middleware, Handler handler) {
  return [middleware = std::move(middleware), next = std::move(handler)](Request& request) {
    return middleware(request, next);
  };
}

}  // namespace

// What one path serves. Methods are matched by exact, case-sensitive name, and the text for the
// allow header is rebuilt whenever a method is added.
struct Router::Path {
  struct Method {
    std::string name;
    Handler handler;  // with its layers
    bool layered = false;
  };
  std::vector<Method> methods;
  std::string allow;
  // Set for a path with per-path layers: the layers around the method dispatch.
  Handler answer;

  const Handler* find(std::string_view method) const {
    for (const auto& m : methods) {
      if (m.name == method) return &m.handler;
    }
    // Reached only when HEAD has no handler of its own, so GET answers it. The recursion ends
    // there, because GET has no further fallback.
    if (method == "HEAD") return find("GET");
    return nullptr;
  }

  void add(std::string_view path, Method method) {
    // Must be the exact search: find() would take HEAD for an existing GET and refuse a separate
    // HEAD handler.
    if (find_exact(method.name))
      throw std::logic_error(fmt::format("route {} {} added twice", method.name, path));
    methods.push_back(std::move(method));
    allow.clear();
    const bool explicit_head = find_exact("HEAD");
    for (const auto& m : methods) {
      if (m.name == "HEAD" && !explicit_head) continue;
      if (!allow.empty()) allow += ',';
      allow += m.name;
      // GET brings HEAD along unless HEAD is listed itself: GET and POST give "GET,HEAD,POST".
      if (m.name == "GET" && !explicit_head) allow += ",HEAD";
    }
  }

  bool find_exact(std::string_view method) const {
    return std::ranges::any_of(methods, [&](const Method& m) { return m.name == method; });
  }
};

// One path of the table: its text as given, which merge() uses to recognise the same path, and the
// parsed segments, which are used for matching.
struct Router::Entry {
  std::string text;
  std::vector<Segment> segments;
  std::shared_ptr<Path> path;
};

// A repeated method is accepted here and throws only when the set reaches Router::route.
MethodRouter& MethodRouter::on(std::string_view method, Handler handler) & {
  methods_.push_back({std::string(method), std::move(handler), {}});
  return *this;
}

MethodRouter&& MethodRouter::layer(Middleware middleware) && {
  layers_.push_back(std::move(middleware));
  return std::move(*this);
}

MethodRouter&& MethodRouter::method_layer(std::string_view method, Middleware middleware) && {
  auto found = std::ranges::find(methods_, method, &Method::name);
  if (found == methods_.end()) throw std::logic_error(fmt::format("layer on {}, a method not added", method));
  found->layers.push_back(std::move(middleware));
  return std::move(*this);
}

// These functions start a chain such as get(h).layer(m). The temporary is moved into the returned
// value before it ends.
MethodRouter get(Handler handler) {
  return MethodRouter().get(std::move(handler));
}
MethodRouter post(Handler handler) {
  return MethodRouter().post(std::move(handler));
}
MethodRouter put(Handler handler) {
  return MethodRouter().put(std::move(handler));
}
MethodRouter patch(Handler handler) {
  return MethodRouter().patch(std::move(handler));
}
MethodRouter del(Handler handler) {
  return MethodRouter().del(std::move(handler));
}

// Defined here because Entry and Path are incomplete in the header, and destroying or moving the
// entries needs them whole.
Router::Router() = default;
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

// Builds a router holding just this path and merges it, so that a single route and a whole router
// pass the same conflict checks.
Router& Router::route(std::string_view path, MethodRouter methods) & {
  Router single;
  auto shared = std::make_shared<Path>();
  for (auto& method : methods.methods_) {
    const bool layered = !method.layers.empty() || !methods.layers_.empty();
    // The parameter check and body read go innermost, before any layer is wrapped around them;
    // otherwise a layer's refusal would come after the body was read.
    Handler handler = innermost(std::move(method.handler));
    for (auto& layer : method.layers) handler = wrap(std::move(layer), std::move(handler));
    shared->add(path, {std::move(method.name), std::move(handler), layered});
  }
  if (!methods.layers_.empty()) {
    // A plain pointer, since a shared one stored inside the Path it owns would keep it alive for
    // ever. Moving the entry does not move the Path, so the pointer stays good.
    const Path* self = shared.get();
    shared->answer = [self](Request& request) -> Task<Response> {
      if (const Handler* handler = self->find(request.method)) return (*handler)(request);
      return answer_method_not_allowed(self->allow);
    };
    for (auto& layer : methods.layers_) shared->answer = wrap(std::move(layer), std::move(shared->answer));
  }
  single.entries_.push_back({std::string(path), parse_path(path), std::move(shared)});
  return merge(std::move(single));
}

Router& Router::route_layer(Middleware middleware) & {
  for (auto& entry : entries_) {
    for (auto& method : entry.path->methods) {
      // Changes the method handlers in place, so on a path with per-path layers this one runs
      // inside those layers.
      method.handler = wrap(middleware, std::move(method.handler));
      method.layered = true;
    }
  }
  return *this;
}

Router& Router::merge(Router other) & {
  for (auto& incoming : other.entries_) {
    auto same = std::ranges::find(entries_, incoming.text, &Entry::text);
    if (same != entries_.end()) {
      // A per-path layer encloses the dispatch of its own path's methods, so methods from two such
      // sets cannot simply be pooled.
      if (same->path->answer || incoming.path->answer) {
        throw std::logic_error(fmt::format("path {} given twice, once with a per-path layer", incoming.text));
      }
      // The handlers arrive with their layers already wrapped in, so each method keeps its own.
      for (auto& method : incoming.path->methods) same->path->add(incoming.text, std::move(method));
      continue;
    }
    // Parameter names do not count: "/a/:id" and "/a/:name" match the same requests and clash.
    // "/a/:id" and "/a/b" may stand together, as resolve() picks between them.
    const bool clash = std::ranges::any_of(entries_, [&](const Entry& e) {
      return std::ranges::equal(e.segments, incoming.segments, [](const Segment& a, const Segment& b) {
        return a.param == b.param && (a.param || a.text == b.text);
      });
    });
    if (clash) throw std::logic_error(fmt::format("path {} overlaps another route", incoming.text));
    entries_.push_back(std::move(incoming));
  }
  return *this;
}

// HEAD is listed only where it was added itself, not where GET answers it.
std::vector<Router::Route> Router::routes() const {
  std::vector<Route> all;
  for (const auto& entry : entries_) {
    for (const auto& method : entry.path->methods) all.push_back({method.name, entry.text, method.layered});
  }
  return all;
}

Router::Resolution Router::resolve(std::string_view method, std::string_view path,
                                   std::vector<std::pair<std::string, std::string>>& params) const {
  if (!path.starts_with('/')) return {};
  // Views into the path, with room for eight segments before any allocation.
  boost::container::small_vector<std::string_view, 8> segments;
  for (std::size_t start = 1;;) {
    const auto slash = path.find('/', start);
    segments.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }

  auto matches = [&](const Entry& entry) {
    return std::ranges::equal(entry.segments, segments, [](const Segment& s, std::string_view text) {
      // Literals are compared with the raw text of the path, before percent-decoding. An empty
      // segment never fills a parameter, so "/users/" does not match "/users/:id".
      return s.param ? !text.empty() : s.text == text;
    });
  };
  // Where two routes match, the one with a literal at the first place they differ wins.
  auto more_literal = [](const Entry& a, const Entry& b) {
    // Both routes have matched the request, so they have equally many segments. For "/a/b", the
    // route "/a/:x" beats "/:y/b" at the first segment, whichever was added first.
    for (std::size_t i = 0; i < a.segments.size(); ++i) {
      if (a.segments[i].param != b.segments[i].param) return !a.segments[i].param;
    }
    return false;
  };
  const Entry* best = nullptr;
  for (const auto& entry : entries_) {
    if (entry.segments.size() == segments.size() && matches(entry) &&
        (best == nullptr || more_literal(entry, *best))) {
      best = &entry;
    }
  }
  if (best == nullptr) return {};

  // Decoding comes after the split, so an encoded slash stays within its parameter. Values are
  // appended, so the caller passes an empty list.
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (best->segments[i].param)
      params.emplace_back(best->segments[i].text, text::percent_decode(segments[i]));
  }
  const Path& target = *best->path;
  // Comes before the method lookup, so that the path's layers also see requests for methods it
  // does not serve.
  if (target.answer) return {Resolution::Kind::Call, &target.answer, {}};
  if (const Handler* handler = target.find(method)) return {Resolution::Kind::Call, handler, {}};
  return {Resolution::Kind::MethodNotAllowed, nullptr, target.allow};
}

Task<Response> Router::dispatch(Request& request) const {
  // Answered before any route is looked up, so no layer sees a preflight.
  if (cors::is_preflight(request.method)) co_return cors::preflight();
  const auto found = resolve(request.method, request.path(), request.params);
  Response response;
  switch (found.kind) {
    case Resolution::Kind::NotFound:
      co_return cors::not_found();
    case Resolution::Kind::MethodNotAllowed:
      response = method_not_allowed(found.allow);
      break;
    case Resolution::Kind::Call:
      response = co_await (*found.handler)(request);
      break;
  }
  // Reached by handler answers and by the router's own 405; the preflight and 404 answers have
  // returned above.
  cors::decorate(response);
  co_return response;
}

Response method_not_allowed(std::string_view allow) {
  auto response = Response::empty(405);
  response.headers.add("allow", std::string(allow));
  return response;
}

}  // namespace corvane::http
