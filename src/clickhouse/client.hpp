#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "clickhouse/row_binary.hpp"
#include "clickhouse/sql.hpp"
#include "net/http_client.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"

// A ClickHouse client over its HTTP interface. Statements go as the request body; the
// user name and password travel in X-ClickHouse-User and X-ClickHouse-Key on every
// request (also when empty); the query part of every request is the client's own.
namespace corvane::clickhouse {

class Query;
template <Described Row>
class Insert;

// A cheap handle; copies share one connection pool and may run statements concurrently.
class Client {
 public:
  // `url` names the server (scheme, host, port); a query or path in it is not sent.
  Client(net::Client http, std::string url, std::string user, std::string password);

  // Every statement ends within this time unless the client is given another limit, so a
  // server that accepts and stalls fails the statement instead of holding its caller.
  static constexpr std::chrono::seconds STATEMENT_TIME_LIMIT{60};

  // The same client, with `database` sent as the URL parameter of that name.
  Client with_database(std::string database) const;
  // The same client, its statements bounded by `limit`.
  Client with_time_limit(std::chrono::milliseconds limit) const;

  const std::string& url() const { return url_; }
  const std::optional<std::string>& database() const { return database_; }

  // A statement with "?" placeholders for bound values and "?fields" for the columns of
  // the row type it is fetched as.
  Query query(std::string sql) const;

  // Rows are buffered and sent in one request by `end`.
  template <Described Row>
  Result<Insert<Row>> insert(std::string table) const;

  // Runs one statement as it stands; the reply body, or an error with the server's text.
  Task<Result<std::string>> run(std::string statement) const;
  // Runs `statement` (given in the URL) with `data` as its input, as an INSERT takes it.
  Task<Result<std::string>> run_with_data(std::string statement, std::string data) const;

 private:
  net::Request request(std::optional<std::string> statement_parameter, std::string body) const;
  static Task<Result<std::string>> send(net::Client http, net::Request request);

  net::Client http_;
  std::string url_;
  std::string user_;
  std::string password_;
  std::optional<std::string> database_;
  std::chrono::milliseconds time_limit_{STATEMENT_TIME_LIMIT};
};

class Query {
 public:
  Query(Client client, std::string sql) : client_(std::move(client)), sql_(std::move(sql)) {}

  template <typename T>
  Query& bind(const T& value) & {
    literals_.push_back(literal(value));
    return *this;
  }
  template <typename T>
  Query&& bind(const T& value) && {
    literals_.push_back(literal(value));
    return std::move(*this);
  }

  // The statement with its placeholders filled for rows of `Row`.
  template <typename Row>
  Result<std::string> sql() const {
    std::optional<std::string> fields;
    if constexpr (Described<Row>) fields = field_list(column_names<Row>());
    return fill_placeholders(sql_, fields, literals_);
  }

  // The statement's text is fixed when these are called, so the query need not outlive
  // the task.

  // Runs the statement and drops its reply.
  Task<Status> execute() const { return execute_statement(client_, sql<void>()); }

  // The first row; a reply without rows is an error.
  template <typename Row>
  Task<Result<Row>> fetch_one() const {
    return first_row<Row>(fetch_rows<Row>(client_, sql<Row>()));
  }

  template <typename Row>
  Task<Result<std::vector<Row>>> fetch_all() const {
    return fetch_rows<Row>(client_, sql<Row>());
  }

 private:
  static std::string as_row_binary(std::string statement);
  static Task<Status> execute_statement(Client client, Result<std::string> statement);

  template <typename Row>
  static Task<Result<std::vector<Row>>> fetch_rows(Client client, Result<std::string> statement) {
    if (!statement) co_return std::move(statement).failure();
    auto body = co_await client.run(as_row_binary(std::move(*statement)));
    if (!body) co_return std::move(body).failure();
    co_return decode_rows<Row>(*body);
  }

  template <typename Row>
  static Task<Result<Row>> first_row(Task<Result<std::vector<Row>>> all) {
    auto rows = co_await std::move(all);
    if (!rows) co_return std::move(rows).failure();
    if (rows->empty()) co_return fail("the query returned no rows");
    co_return std::move(rows->front());
  }

  Client client_;
  std::string sql_;
  std::vector<std::string> literals_;
};

template <Described Row>
class Insert {
 public:
  Insert(Client client, std::string table) : client_(std::move(client)), table_(std::move(table)) {}

  Status write(const Row& row) {
    if (ended_) return fail("the insert has ended");
    row_binary::write(rows_, row);
    return {};
  }

  // Sends the rows written so far and waits for the server's answer. The rows go into
  // the task, so the insert need not outlive it.
  Task<Status> end() {
    if (ended_) return already_ended();
    ended_ = true;
    std::string statement =
        "INSERT INTO " + table_ + " (" + field_list(column_names<Row>()) + ") FORMAT RowBinary";
    return send(client_, std::move(statement), std::move(rows_));
  }

 private:
  static Task<Status> already_ended() { co_return fail("the insert has ended"); }

  static Task<Status> send(Client client, std::string statement, std::string rows) {
    auto reply = co_await client.run_with_data(std::move(statement), std::move(rows));
    if (!reply) co_return std::move(reply).failure();
    co_return Status();
  }

  Client client_;
  std::string table_;
  std::string rows_;
  bool ended_ = false;
};

template <Described Row>
Result<Insert<Row>> Client::insert(std::string table) const {
  if (table.empty()) return fail("an insert needs a table name");
  return Insert<Row>(*this, std::move(table));
}

}  // namespace corvane::clickhouse
