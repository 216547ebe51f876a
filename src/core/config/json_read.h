// Reading untrusted JSON into a value tree without letting the input's shape
// decide how much stack or memory we use.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string_view>

namespace vesk::core {

// Parses one JSON text. Containers nested more than keepDepth levels below the
// root are kept, but empty: their contents are read and thrown away. Callers pick
// keepDepth beyond the depth they will ever accept, so the verdict of a depth
// check on the result is the same as on the full text, while the tree (and every
// recursive copy or dump of it) stays shallow. Returns nothing on a syntax error.
std::optional<nlohmann::json> readJSONCapped(std::string_view text, std::size_t keepDepth);

}  // namespace vesk::core
