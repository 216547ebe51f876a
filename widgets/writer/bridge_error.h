// The writer's error kinds. They never leave the process: every failure ends in the
// same fixed message; the kinds exist for the code and its tests.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace vesk::widgets {

enum class WidgetBridgeError { input, configuration, container, write };

Error bridgeError(WidgetBridgeError kind, std::string detail);
// The first bridge kind in the error's chain, if any.
std::optional<WidgetBridgeError> bridgeErrorKind(const Error& e);

}  // namespace vesk::widgets
