#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "clickhouse/client.hpp"
#include "result.hpp"
#include "runtime/asio.hpp"
#include "runtime/global.hpp"

// Start-up of the binding history store: connection settings from the configured URI,
// the readiness wait, the schema, and the process-wide client.
namespace corvane::clickhouse {

// The schema texts; `tamberl` stands for the database and, in the cluster form,
// "default" for the cluster. The column lists carry no comma after their last column:
// servers such as 18.16 reject the whole statement for it.
extern const std::string_view SCHEMA_SINGLE;
extern const std::string_view SCHEMA_CLUSTER;

struct ConnectionSettings {
  std::string url;  // without user name, password, path and the service's own query keys
  std::string user;
  std::string password;
  std::string database;
  std::optional<std::string> cluster;
};

Result<ConnectionSettings> connection_settings(std::string_view uri);

// The schema for the database, in its cluster form when a cluster is named.
std::string schema_text(std::string_view database, const std::optional<std::string>& cluster);

// Split at every ";", trimmed of Unicode white space, empty pieces dropped.
std::vector<std::string> split_statements(std::string_view text);

// Runs "select 0" until it succeeds, 3 seconds apart, without limit.
Task<void> wait_until_ready(Client client);

// Runs each statement of the schema in order; a failed one is logged and passed over.
Task<void> create_schema(Client client, std::string database, std::optional<std::string> cluster);

// Without a URI nothing happens. Else: settings, readiness wait, schema, and the client,
// naming the database, goes into CLICKHOUSE_CLIENT. Fails only on a URI that does not
// parse or cannot carry a user name.
Task<Status> init(std::optional<std::string> uri);

// Filled once by `init`; empty when ClickHouse is not configured. Never destroyed, as
// the client's sockets and timers belong to the runtime.
inline constinit runtime::Global<Client> CLICKHOUSE_CLIENT{"ClickHouse client"};

}  // namespace corvane::clickhouse
