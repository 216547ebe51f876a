// Categories of probe failures for the health and verification diagnostics.
// They read the kinds and tags the network layer attaches, so they work on any
// wrapped probe error.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace vesk::core {

// "exit_mismatch" (no error), "dns", "tls", "canceled", "connect", "read",
// "write", "timeout" or "network".
std::string systemHealthCategory(const std::optional<Error>& err);
// As above without the operation categories: "exit_mismatch", "dns", "tls",
// "canceled", "timeout" or "network".
std::string darwinSystemVerificationCategory(const std::optional<Error>& err);

bool isResolveError(const Error& e);
// Certificate verification, unknown authority, host name, invalid certificate
// or record-header failures.
bool isTLSCategoryError(const Error& e);

}  // namespace vesk::core
