#pragma once

#include "http/structs/record.hpp"

// The two history rows that the service exchanges with ClickHouse.
namespace corvane::clickhouse::testing {

using http::record::HistoryItem;
using http::record::Record;

}  // namespace corvane::clickhouse::testing
