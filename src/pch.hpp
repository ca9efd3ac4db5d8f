#pragma once

// Heavy headers shared by most translation units of the library.
#include <fmt/format.h>

#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
