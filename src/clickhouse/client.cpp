/*
 * Turns each ClickHouse statement into one HTTP POST and its answer into a body or an error. `run`
 * and `run_with_data` differ only in where `request` puts the statement; `send` then performs the
 * transfer and judges the status. `Query` fills its placeholders first and passes the result here,
 * failed or not, so that a bad statement surfaces from the awaited task.
 */
#include "clickhouse/client.hpp"

#include <fmt/format.h>

#include "net/url.hpp"
#include "text/text.hpp"

namespace corvane::clickhouse {
namespace {

std::string server_base(std::string url) {
  auto parsed = net::parse_web_url(url);
  if (!parsed) return url;  // curl reports what is wrong with it
  parsed->username.clear();
  parsed->password.clear();
  parsed->query.reset();
  parsed->fragment.reset();
  if (parsed->path.empty()) parsed->path.push_back('/');
  return parsed->serialize();
}

}  // namespace

Client::Client(net::Client http, std::string url, std::string user, std::string password)
    : http_(std::move(http)),
      url_(server_base(std::move(url))),
      user_(std::move(user)),
      password_(std::move(password)) {}

// The original stays unchanged, so one client can serve calls with and without a database.
Client Client::with_database(std::string database) const {
  Client copy = *this;
  copy.database_ = std::move(database);
  return copy;
}

Client Client::with_time_limit(std::chrono::milliseconds limit) const {
  Client copy = *this;
  copy.time_limit_ = limit;
  return copy;
}

Query Client::query(std::string sql) const {
  return Query(*this, std::move(sql));
}

Task<Result<std::string>> Client::run(std::string statement) const {
  return send(http_, request(std::nullopt, std::move(statement)));
}

// The server reads the "query" parameter and the body as one statement, so `data` follows the
// statement's FORMAT clause as raw bytes.
Task<Result<std::string>> Client::run_with_data(std::string statement, std::string data) const {
  return send(http_, request(std::move(statement), std::move(data)));
}

net::Request Client::request(std::optional<std::string> statement_parameter, std::string body) const {
  std::vector<std::string> parameters;
  if (database_) parameters.push_back("database=" + net::percent_encode(*database_));
  if (statement_parameter) parameters.push_back("query=" + net::percent_encode(*statement_parameter));
  net::Request request;
  request.method = "POST";
  request.url = url_;
  // The first parameter takes "?", which relies on `server_base` having removed any query:
  // database "logs" alone gives "/?database=logs".
  for (std::size_t i = 0; i < parameters.size(); ++i) request.url += (i == 0 ? "?" : "&") + parameters[i];
  request.headers.add("X-ClickHouse-User", user_);
  request.headers.add("X-ClickHouse-Key", password_);
  request.body = std::move(body);
  request.total_timeout = time_limit_;
  return request;
}

// The task holds the request and a copy of the HTTP client, so the ClickHouse client
// need not outlive it.
Task<Result<std::string>> Client::send(net::Client http, net::Request request) {
  auto response = co_await http.send(std::move(request));
  if (!response) co_return std::move(response).failure();
  // Only 200 counts as success; for any other status the body is taken as the server's error text.
  if (response->status != 200) {
    co_return fail(fmt::format("ClickHouse answered {}: {}", response->status,
                               text::trim(response->body, text::controls_and_space)));
  }
  co_return std::move(response->body);
}

Task<Status> Query::execute_statement(Client client, Result<std::string> statement) {
  if (!statement) co_return std::move(statement).failure();
  auto reply = co_await client.run(std::move(*statement));
  if (!reply) co_return std::move(reply).failure();
  co_return Status();
}

std::string Query::as_row_binary(std::string statement) {
  // A trailing ";" would end the statement before the format clause; a trailing comment
  // would swallow it without the line feed.
  while (!statement.empty() &&
         (statement.back() == ';' || static_cast<unsigned char>(statement.back()) <= ' ')) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed, and trailing
    // UTF-8 text would be stripped as well. "SELECT 1; " is cut to "SELECT 1".
    statement.pop_back();
  }
  return statement + "\nFORMAT RowBinary";
}

}  // namespace corvane::clickhouse
