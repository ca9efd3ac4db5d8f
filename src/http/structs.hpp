#pragma once

// Every record of the data model.
#include "http/structs/auth.hpp"
#include "http/structs/card.hpp"
#include "http/structs/command.hpp"
#include "http/structs/envelope.hpp"
#include "http/structs/history.hpp"
#include "http/structs/machine.hpp"
#include "http/structs/position.hpp"
#include "http/structs/report.hpp"
#include "http/structs/user.hpp"
