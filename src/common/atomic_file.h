#pragma once

#include <sys/types.h>

#include <concepts>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk {

// Writes data to path+".tmp" (created or truncated with `mode`), syncs and closes
// it, renames it over path and syncs the directory. The temporary file is removed
// on any failure before the rename.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0600);

// Compact JSON, object keys in sorted order, written with writeFileAtomic (0600).
Status writeJSON(const std::string& path, const nlohmann::json& value);

// The same for records whose key order is part of the file format: keys are
// written in insertion order. (A template so that a braced list still picks the
// sorted overload above.)
template <class J>
  requires std::same_as<J, nlohmann::ordered_json>
Status writeJSON(const std::string& path, const J& value) {
  return writeFileAtomic(path, value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace),
                         0600);
}

// Opens the directory and syncs it.
Status syncDir(const std::string& dir);

}  // namespace vesk
