#pragma once

#include <string>

#include "common/error.h"

namespace vesk {

// n bytes from the OS cryptographic source as 2n lowercase hex digits. The source's
// error is returned as is.
Result<std::string> randHex(size_t n);
// Fills buf from the OS cryptographic source.
Status randBytes(void* buf, size_t n);

}  // namespace vesk
