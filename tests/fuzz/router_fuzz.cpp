/*
 * Splits each input at its first newline into a method and a path, resolves the pair against one
 * fixed route table and traps when the answer contradicts itself. The handlers are only checked
 * for null, never run.
 */
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "text/text.hpp"

namespace {

corvane::Task<corvane::http::Response> ok(corvane::http::Request&) {
  co_return corvane::http::Response::empty(200);
}

const corvane::http::Router& router() {
  // Built on the first call and kept for later inputs, so a run costs a lookup and not a table
  // build.
  static const corvane::http::Router built = [] {
    using namespace corvane::http;
    Router r;
    r.route("/", post(ok))
        .route("/users", get(ok).post(ok))
        .route("/users/:id", get(ok).put(ok).del(ok))
        .route("/upload/:userId/:filename", get(ok))
        .route("/cmd/door/open", post(ok));
    return r;
  }();
  return built;
}

}  // namespace

// Any request target resolves to one of the three answers without touching memory it
// should not; parameters are never empty.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  // "PUT\n/users/7" asks for /users/7 with PUT; without a newline the whole input is a path asked
  // for with GET.
  const auto method = split == std::string_view::npos ? std::string_view("GET") : input.substr(0, split);
  const auto path = split == std::string_view::npos ? input : input.substr(split + 1);
  std::vector<std::pair<std::string, std::string>> params;
  const auto found = router().resolve(method, path, params);
  using Kind = corvane::http::Router::Resolution::Kind;
  if (found.kind == Kind::Call && found.handler == nullptr) __builtin_trap();
  if (found.kind == Kind::MethodNotAllowed && found.allow.empty()) __builtin_trap();
  for (const auto& [name, value] : params) {
    if (name.empty() || value.empty()) __builtin_trap();
  }
  (void)corvane::text::percent_decode(path);
  return 0;
}
