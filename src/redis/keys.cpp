#include "redis/keys.hpp"

#include "runtime/once_cell.hpp"

namespace corvane::redis {
namespace {
runtime::OnceCell<std::string> own_prefix_cell;
}

std::string key(std::string_view prefix, std::string_view name) {
  std::string k;
  k.reserve(prefix.size() + 1 + name.size());
  k.append(prefix).append(":").append(name);
  return k;
}

std::string_view own_prefix() noexcept {
  const auto* prefix = own_prefix_cell.get();
  return prefix ? std::string_view(*prefix) : std::string_view();
}

void set_own_prefix(std::string prefix) {
  own_prefix_cell.set(std::move(prefix));
}

}  // namespace corvane::redis
