#pragma once

#include <string>

#include "json/record.hpp"
#include "json/value.hpp"

namespace corvane::http::group {

// One element of the stored group list; the service interprets none of its fields.
struct Group {
  std::string id;
  std::string name;
  std::string parent;
  double order = 0;
  json::Value extra;
};
CORVANE_RECORD(Group, (id, name, parent, order, extra))

}  // namespace corvane::http::group
