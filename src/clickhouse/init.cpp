/*
 * Brings ClickHouse into use at startup: splits the configured URI into settings, waits until the
 * server answers, creates the tables and publishes the shared client. The order matters, because
 * the statements run on a client without a database, which may not exist until the first of them
 * has succeeded. Only the published client names the database. A bad URI fails `init`, an
 * unreachable server keeps it waiting, and a failed schema statement is merely logged.
 */
#include "clickhouse/init.hpp"

#include <boost/asio/steady_timer.hpp>
#include <chrono>

#include "debug_text.hpp"
#include "log.hpp"
#include "net/url.hpp"
#include "runtime/workers.hpp"
#include "text/text.hpp"
#include "text/utf8.hpp"

namespace corvane::clickhouse {

// A template: `schema_text` replaces the database name wherever it occurs, and `split_statements`
// cuts at every ";", so comments and literals in here must not contain one.
const std::string_view SCHEMA_SINGLE =
    "-- 创建数据库（可选）\n"
    "CREATE DATABASE IF NOT EXISTS tamberl;\n"
    "\n"
    "-- 卡片绑定记录\n"
    "CREATE TABLE IF NOT EXISTS tamberl.card_binding_records\n"
    "(\n"
    "    kind        String, -- Set 或 Del\n"
    "    mac         UInt64,\n"
    "    user_id     String,\n"
    "    user_name   String,\n"
    "    agent       String, -- Machine 或 User\n"
    "    agent_id    String, -- 执行者的 ID。如果是 'machine'，则为机器 ID。如果是 'user'，则为用户 ID。\n"
    "    ts          Int64\n"
    ")\n"
    "ENGINE = MergeTree\n"
    "PARTITION BY toYYYYMM(toDateTime(ts / 1000))\n"
    "ORDER BY (mac, user_id, ts);\n";

// Here the word "default" stands for the cluster name and is replaced everywhere, so lower-case
// "default" can't be used in any other sense. {shard} and {replica} are macros that the server
// expands itself.
const std::string_view SCHEMA_CLUSTER =
    "-- 创建数据库（可选）\n"
    "CREATE DATABASE IF NOT EXISTS tamberl ON CLUSTER default;\n"
    "\n"
    "-- 卡片绑定记录\n"
    "CREATE TABLE IF NOT EXISTS tamberl.card_binding_records_shard ON CLUSTER default\n"
    "(\n"
    "    kind        String, -- Set 或 Del\n"
    "    mac         UInt64,\n"
    "    user_id     String,\n"
    "    user_name   String,\n"
    "    agent       String, -- Machine 或 User\n"
    "    agent_id    String, -- 执行者的 ID。如果是 'machine'，则为机器 ID。如果是 'user'，则为用户 ID。\n"
    "    ts          Int64\n"
    ")\n"
    "ENGINE = ReplicatedMergeTree('/clickhouse/tables/{shard}/tamberl/card_binding_records_shard', "
    "'{replica}')\n"
    "PARTITION BY toYYYYMM(toDateTime(ts / 1000))\n"
    "ORDER BY (mac, user_id, ts);\n"
    "\n"
    "-- 分布式表\n"
    "CREATE TABLE IF NOT EXISTS tamberl.card_binding_records ON CLUSTER default\n"
    "(\n"
    "    kind        String, -- Set 或 Del\n"
    "    mac         UInt64,\n"
    "    user_id     String,\n"
    "    user_name   String,\n"
    "    agent       String, -- Machine 或 User\n"
    "    agent_id    String, -- 执行者的 ID。如果是 'machine'，则为机器 ID。如果是 'user'，则为用户 ID。\n"
    "    ts          Int64\n"
    ")\n"
    "ENGINE = Distributed('default', 'tamberl', 'card_binding_records_shard', rand());\n";

namespace {

constexpr std::string_view log_target = "corvane::clickhouse";
constexpr std::string_view DEFAULT_DATABASE = "tamberl";
constexpr auto READINESS_PAUSE = std::chrono::seconds(3);

// `from` must not be empty, or the search would match forever.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    // Continues behind the inserted text; otherwise replacing "tamberl" with "tamberl2" would find
    // its own output again and never end.
    at += to.size();
  }
  return text;
}

// Parameters with these keys are kept out of the server's URL; of the three, only "cluster" is
// read here.
bool is_own_key(std::string_view key) {
  return key == "cluster" || key == "ttl" || key == "itv";
}

}  // namespace

Result<ConnectionSettings> connection_settings(std::string_view uri) {
  auto url = net::parse_web_url(uri);
  if (!url) return url.failure();

  ConnectionSettings settings;
  auto pairs =
      url->query ? text::form_pairs(*url->query) : std::vector<std::pair<std::string, std::string>>();
  for (const auto& [key, value] : pairs) {
    if (key == "cluster") {
      settings.cluster = value;
      // The first "cluster" wins: "cluster=a&cluster=b" selects "a".
      break;
    }
  }
  std::string kept;
  for (const auto& [key, value] : pairs) {
    if (is_own_key(key)) continue;
    if (!kept.empty()) kept += '&';
    kept += key + "=" + value;
  }
  // When nothing is kept the query is removed altogether, not left empty.
  url->query =
      kept.empty() ? std::nullopt : std::optional<std::string>(net::encode_query(kept, url->special()));

  std::string_view path = url->path;
  while (path.starts_with('/')) path.remove_prefix(1);
  // `path` is a view into `url->path`, so the name has to be copied out before the next line
  // overwrites that string.
  settings.database = path.empty() ? std::string(DEFAULT_DATABASE) : std::string(path);
  url->path = url->special() ? "/" : "";

  // Credentials are copied before they are cleared below; they travel in headers, and
  // `settings.url` is also logged.
  settings.user = url->username;
  settings.password = url->password;
  if (!url->can_carry_credentials()) return fail("Failed to set username");
  url->username.clear();
  url->password.clear();
  settings.url = url->serialize();
  return settings;
}

// The presence of a cluster selects the template. Database "logs" with cluster "c1" gives
// "logs.card_binding_records_shard ON CLUSTER c1".
std::string schema_text(std::string_view database, const std::optional<std::string>& cluster) {
  if (!cluster) return replace_all(std::string(SCHEMA_SINGLE), DEFAULT_DATABASE, database);
  return replace_all(replace_all(std::string(SCHEMA_CLUSTER), DEFAULT_DATABASE, database), "default",
                     *cluster);
}

// Pieces that are blank after trimming are dropped, so "a; ;b;" gives "a" and "b". Quotes and
// comments are not recognised: a ";" inside them splits too.
std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> statements;
  std::size_t start = 0;
  // `start` may equal the size when the text ends in ";"; the last piece is then empty and the
  // loop ends.
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    std::string_view piece =
        text::trim_white_space(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (!piece.empty()) statements.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return statements;
}

// There is no limit on the number of tries, and any error counts as not ready, including a refused
// login. A stalled server costs up to 3 s for the try plus the 3 s pause, so about 6 s a round.
Task<void> wait_until_ready(Client client) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // A server that accepts and stalls fails the try within the pause, so the tries keep
  // their schedule.
  Client probe = client.with_time_limit(READINESS_PAUSE);
  while (true) {
    auto reply = co_await probe.run("select 0");
    if (reply) co_return;
    log::debug(log_target, "Waiting for ClickHouse to be ready: {}", reply.error().message());
    pause.expires_after(READINESS_PAUSE);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

Task<void> create_schema(Client client, std::string database, std::optional<std::string> cluster) {
  // The statements own their text, because the string from `schema_text` is a temporary that need
  // not survive into the loop body.
  for (const std::string& statement : split_statements(schema_text(database, cluster))) {
    log::debug(log_target, "Executing: {}", statement);
    // One at a time and in order, since the tables need the database created before them. IF NOT
    // EXISTS lets the same schema run at every start.
    auto reply = co_await client.run(statement);
    if (reply) {
      log::debug(log_target, "Executed successfully");
    } else {
      // The loop goes on after a failure, and the caller isn't told.
      log::error(log_target, "Failed to execute: {}", reply.error().message());
    }
  }
}

Task<Status> init(std::optional<std::string> uri) {
  // Without a URI, ClickHouse is left out: this succeeds and `CLICKHOUSE_CLIENT` is not set here.
  if (!uri) co_return Status();
  auto settings = connection_settings(*uri);
  if (!settings) co_return std::move(settings).failure();
  log::info(log_target, "Connecting to ClickHouse at {} with cluster {} and db {}", settings->url,
            settings->cluster ? "Some(" + debug_quoted(*settings->cluster) + ")" : std::string("None"),
            settings->database);

  // The client's transfers run on the workers, never on the thread that accepts connections.
  Client client(net::Client(runtime::workers().context().get_executor()), settings->url, settings->user,
                settings->password);
  co_await wait_until_ready(client);
  co_await create_schema(client, settings->database, settings->cluster);
  // The database is attached only now; naming one that doesn't exist yet would make the server
  // reject even the CREATE DATABASE statement.
  CLICKHOUSE_CLIENT.get_or_init([&] { return client.with_database(settings->database); });
  log::info(log_target, "ClickHouse initialized successfully");
  co_return Status();
}

}  // namespace corvane::clickhouse
