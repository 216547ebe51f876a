// Unpacking a release archive (gzip'd tar) under our own rules: one bundle root,
// clean relative names, no duplicates, bounded sizes and counts, files created
// exclusively and synced, links checked and only made once every file is written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::desktopupdate {

inline constexpr uint64_t kMaxArchiveEntries = 30000;
inline constexpr size_t kMaxEntryName = 600;
inline constexpr int64_t kMaxFileBytes = 419430400;
inline constexpr int64_t kMaxTotalBytes = 1468006400;

// "VESK.app" for macOS, "VESK" elsewhere.
std::string bundleRoot(std::string_view platform);

// Slash-separated lexical clean: "." removed, ".." resolved, repeated slashes
// collapsed, no trailing slash; "" becomes ".".
std::string cleanPath(std::string_view p);

// Unpacks into dest (created when missing). On failure dest may hold part of the
// bundle, never anything outside it.
Status Extract(const std::string& archive, const std::string& dest, std::string_view platform);

}  // namespace vesk::desktopupdate
