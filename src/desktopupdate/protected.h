// The rule the privileged update steps apply to every path they trust: root
// owns it, nobody else can write it, it is no link and it is of the expected kind
// (a file regular with one link). Unlike the service's fixed paths, directories
// here need not be searchable by everyone: the update root is root's alone.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::desktopupdate {

inline constexpr std::string_view kUnprotectedPath = "unprotected update path";

// A path breaking the rule: "unprotected update path", kind Refused; a failing
// lstat as it is.
Status Protected(const std::string& path, bool dir);

// A protected file's contents, at most `max` bytes of them.
Result<std::string> readProtected(const std::string& path, size_t max);

}  // namespace vesk::desktopupdate
