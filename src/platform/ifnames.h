#pragma once

#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::platform {

// Names of all network interfaces of this network namespace.
Result<std::vector<std::string>> interfaceNames();

}  // namespace vesk::platform
