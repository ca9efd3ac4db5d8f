#pragma once

// Everything a handler needs to read and write JSON.
#include "json/debug.hpp"
#include "json/document.hpp"
#include "json/query.hpp"
#include "json/read.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "json/write.hpp"
