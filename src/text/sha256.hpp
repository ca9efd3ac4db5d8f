#pragma once

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace corvane::text {

// SHA-256 over bytes given in pieces, so a long text need not be joined first.
class Sha256 {
 public:
  Sha256();
  Sha256& add(std::string_view bytes);
  // The digest of everything added, as 64 lower-case hexadecimal digits. Ends the digest:
  // nothing may be added after.
  std::string hex();

 private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

// The SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace corvane::text
