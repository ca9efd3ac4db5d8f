#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "result.hpp"
#include "runtime/global.hpp"

namespace corvane {

// Whole-hour offset: an optional sign and decimal digits within 32 bits, else 8.
std::int32_t parse_timezone(std::string_view text);
// An optional "+" and decimal digits within 64 bits, else absent.
std::optional<std::uint64_t> parse_max_deleted_user(std::string_view text);

// The service's settings, read once per process. Each field comes from the variable CVN_ and
// its name in capitals: an unset one leaves the initial value below, a set one is held as
// its text unless env_rules gives the field a parser. Adding a setting is adding its field
// here and to the CORVANE_RECORD list, and to env_rules only when it needs a rule.
struct Env {
  std::string http_port = "7202";                              // listening port, as text
  std::optional<std::string> clickhouse_uri;                   // absent = no ClickHouse
  std::string redis_uri = "redis://127.0.0.1?protocol=resp3";  // one URI, or a "," list for a cluster
  std::string redis_db = "corvane";                            // prefix of our own keys
  std::string auth_secret;                                     // token signing secret
  std::string auth_username;                                   // operator login
  std::string auth_password;                                   // operator password
  std::optional<std::string> s3_uri;                           // absent = no object store
  std::int32_t timezone = 8;                                   // whole hours for the rent period rule
  std::string tamberl_redis_db = "tamberl";                    // prefix of foreign keys
  std::optional<std::uint64_t> max_deleted_user;               // id reuse threshold
  std::string msg_take_your_card = "请取卡";
  std::string msg_already_bound = "请先还卡";
  std::string msg_user_not_found = "用户不存在";
  std::string msg_not_within_the_time_period = "不在时间范围内";
  std::string msg_return_card_ok = "还卡成功";

  // The one-line printed form (the record's debug text), secrets and URI passwords masked.
  std::string fmt() const;
};

CORVANE_RECORD(Env,
               (http_port, clickhouse_uri, redis_uri, redis_db, auth_secret, auth_username, auth_password,
                s3_uri, timezone, tamberl_redis_db, max_deleted_user, msg_take_your_card, msg_already_bound,
                msg_user_not_found, msg_not_within_the_time_period, msg_return_card_ok))

// The settings that differ from the plain rule above.
namespace env_rules {
// No fallback: loading fails naming the first of these that is unset.
inline constexpr auto required = json::fields(&Env::auth_secret, &Env::auth_username, &Env::auth_password);
// An empty signing secret would make every token forgeable.
inline constexpr auto non_empty = json::fields(&Env::auth_secret);
// Read after all the others, in field order, whatever their place in the record.
inline constexpr auto read_last = json::fields(&Env::tamberl_redis_db, &Env::max_deleted_user);
// Texts that are parsed; a text that does not parse falls back silently.
inline constexpr auto parsed =
    json::field_readers(json::field_reader(&Env::timezone, &parse_timezone),
                        json::field_reader(&Env::max_deleted_user, &parse_max_deleted_user));
// Printed as "***".
inline constexpr auto secrets = json::fields(&Env::auth_secret, &Env::auth_password);
// Printed with the password of each URI masked.
inline constexpr auto uris = json::fields(&Env::clickhouse_uri, &Env::redis_uri, &Env::s3_uri);
}  // namespace env_rules

// Gives a variable's value, or nullopt when it is unset or not valid UTF-8.
using VarReader = std::function<std::optional<std::string>(const char* name)>;

std::optional<std::string> process_var(const char* name);

// Builds an Env from the process environment, or fails naming the first absent required
// variable; an empty CVN_AUTH_SECRET is refused too, as it would make every token forgeable.
Result<Env> load_config();
Result<Env> load_config(const VarReader& var);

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
