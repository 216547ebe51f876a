// A symbolic link's own permission bits. macOS keeps a mode per link (lchmod);
// Linux does not, so the Linux form keeps the bits in a trusted extended
// attribute of the link and reports 0777, what Linux shows, for a link without it.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace vesk::platform {

Result<mode_t> linkPermBits(const std::string& path);
Status setLinkPermBits(const std::string& path, mode_t bits);

}  // namespace vesk::platform
