/*
 * Maps each error kind to a tag string through a table indexed by the enum's value, and back again
 * by searching an error's cause chain; the table must keep the enum's order.
 */
#include "bridge_error.h"

#include <array>
#include <string_view>

namespace vesk::widgets {

namespace {
constexpr std::array<std::string_view, 4> kTags = {"widget-bridge:input", "widget-bridge:configuration",
                                                   "widget-bridge:container", "widget-bridge:write"};
}

Error bridgeError(WidgetBridgeError kind, std::string detail) {
  return Error::sentinel(std::string(kTags[static_cast<size_t>(kind)]), std::move(detail));
}

std::optional<WidgetBridgeError> bridgeErrorKind(const Error& e) {
  // The outermost match wins, so a kind added by wrapping hides one further down.
  for (const Error* cur = &e; cur; cur = cur->cause()) {
    for (size_t i = 0; i < kTags.size(); ++i) {
      if (cur->tag() == kTags[i]) return static_cast<WidgetBridgeError>(i);
    }
  }
  return std::nullopt;
}

}  // namespace vesk::widgets
