#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/value.hpp"

namespace corvane::http::binding {

struct SetBindingPayload {
  std::string agent;
  std::string agent_id;
  json::Map<std::uint64_t> bindings;  // user id to card mac; 0 unbinds the user's card
};
CORVANE_RECORD(SetBindingPayload, (agent, agent_id, bindings))

struct DelBindingPayload {
  std::string agent;
  std::string agent_id;
  std::vector<std::uint64_t> macs;
};
CORVANE_RECORD(DelBindingPayload, (agent, agent_id, macs))

}  // namespace corvane::http::binding
