#pragma once

// Every record of the data model.
#include "http/structs/auth.hpp"
#include "http/structs/binding.hpp"
#include "http/structs/card.hpp"
#include "http/structs/command.hpp"
#include "http/structs/envelope.hpp"
#include "http/structs/group.hpp"
#include "http/structs/machine.hpp"
#include "http/structs/record.hpp"
#include "http/structs/report.hpp"
#include "http/structs/statistics.hpp"
#include "http/structs/user.hpp"
