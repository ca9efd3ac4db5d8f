#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "http/message.hpp"
#include "http/structs/statistics.hpp"
#include "json/value.hpp"
#include "redis/resp.hpp"

// How many users are online, and where: the user and binding hashes against the positions,
// areas and fences that the position program keeps under the second prefix.
namespace corvane::http::statistics {

// Area or fence id -> the other keys of its list element.
using IdMap = std::map<std::uint16_t, json::Value>;
// Area or fence id -> online users there.
using Counter = std::map<std::uint16_t, std::int32_t>;

// The list under the second prefix's key `name` (`areas` or `fences`), by id, the later of
// two elements with one id winning; empty whenever it cannot be read.
Task<IdMap> get_json(std::string_view name);

// Each id of `counter` -> {"count": count, "name": the list element's "name" or null}.
json::Object area_counts_json(const Counter& counter, const IdMap& areas);
json::Object fence_counts_json(const Counter& counter, const IdMap& fences);

// Positions stamped later than this are recent: now minus `lifetime_s` seconds, stopping at
// the ends of the signed range instead of wrapping.
std::int64_t online_threshold(std::int64_t now_ms, std::int64_t lifetime_s);

// What one request reads; the pairs are the hashes' fields and values as Redis gave them.
struct Inputs {
  redis::Pairs users;
  redis::Pairs bindings;
  redis::Pairs positions;
  IdMap areas;
  IdMap fences;
};

// The statistics object: {"areas", "fences", "offline", "online", "total"}. Bindings and
// positions that do not read are left out.
json::Value onlines(const Inputs& inputs, std::int64_t threshold);

// GET /statistics/onlines
Task<Response> statistics_onlines(Request& request);

}  // namespace corvane::http::statistics
