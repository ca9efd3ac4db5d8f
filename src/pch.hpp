#pragma once

// Heavy headers shared by most translation units of the library.
#include <boost/asio.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
