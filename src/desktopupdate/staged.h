// The last check of a staged release, right before it is installed: the stored
// manifest still verifies and names the job's target, and the archive is exactly
// the announced bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "common/error.h"
#include "desktopupdate/records.h"

namespace vesk::desktopupdate {

// Re-verifies the stored manifest against the job and the archive against the
// release. `key` is the release signing key. Failures of the content: "release
// no longer valid" and "archive integrity failed", kind Integrity.
Status verifyArchive(const std::string& dir, const Job& job, std::span<const uint8_t> key);
Status verifyArchive(const std::string& dir, const Job& job);

}  // namespace vesk::desktopupdate
