#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "result.hpp"
#include "runtime/global.hpp"

namespace corvane {

// The service's settings, all from CVN_ environment variables, read once per process.
struct Env {
  std::string http_port;                          // CVN_HTTP_PORT: listening port as text, "7202"
  std::optional<std::string> clickhouse_uri;      // CVN_CLICKHOUSE_URI: absent = no ClickHouse
  std::string redis_uri;                          // CVN_REDIS_URI: one URI, or a "," list for a cluster
  std::string redis_db;                           // CVN_REDIS_DB: prefix of our own keys, "corvane"
  std::string auth_secret;                        // CVN_AUTH_SECRET: token signing secret, required
  std::string auth_username;                      // CVN_AUTH_USERNAME: operator login, required
  std::string auth_password;                      // CVN_AUTH_PASSWORD: operator password, required
  std::optional<std::string> s3_uri;              // CVN_S3_URI: absent = no object store
  std::int32_t timezone = 8;                      // CVN_TIMEZONE: whole hours for the rent period rule
  std::string tamberl_redis_db;                   // CVN_TAMBERL_REDIS_DB: prefix of foreign keys, "tamberl"
  std::optional<std::uint64_t> max_deleted_user;  // CVN_MAX_DELETED_USER: id reuse threshold
  std::string msg_take_your_card;                 // CVN_MSG_TAKE_YOUR_CARD, "请取卡"
  std::string msg_already_bound;                  // CVN_MSG_ALREADY_BOUND, "请先还卡"
  std::string msg_user_not_found;                 // CVN_MSG_USER_NOT_FOUND, "用户不存在"
  std::string msg_not_within_the_time_period;  // CVN_MSG_NOT_WITHIN_THE_TIME_PERIOD, "不在时间范围内"
  std::string msg_return_card_ok;              // CVN_MSG_RETURN_CARD_OK, "还卡成功"

  // The one-line printed form, secrets and URI passwords masked.
  std::string fmt() const;
};

// Gives a variable's value, or nullopt when it is unset or not valid UTF-8.
using VarReader = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_var(const char* name);

// Builds an Env from the process environment, or fails naming the first absent required
// variable; an empty CVN_AUTH_SECRET is refused too, as it would make every token forgeable.
Result<Env> load_config();
Result<Env> load_config(const VarReader& var);

// Whole-hour offset: an optional sign and decimal digits within 32 bits, else 8.
std::int32_t parse_timezone(std::string_view text);
// An optional "+" and decimal digits within 64 bits, else absent.
std::optional<std::uint64_t> parse_max_deleted_user(std::string_view text);
// The text with every URI password in its ","-separated pieces replaced by "***".
std::string mask_uri_passwords(std::string_view text);

// The process-wide Env, built by its loader on first use and never replaced.
class EnvCell {
 public:
  using Loader = Result<Env> (*)();
  constexpr explicit EnvCell(Loader loader) : load_(loader) {}

  // The outcome of the one load; start-up calls it first and exits on a failure.
  const Result<Env>& load() { return cell_.get_or_init(load_); }
  // The record; reading it after a failed load is a programming fault.
  const Env& get();
  const Env& operator*() { return get(); }
  const Env* operator->() { return &get(); }

 private:
  Loader load_;
  runtime::Global<Result<Env>> cell_{"Env"};
};

inline constinit EnvCell ENV{[] { return load_config(); }};

}  // namespace corvane
