// Fetching the signed manifest from the first mirror that serves a valid one.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "desktopupdate/http.h"
#include "desktopupdate/manifest.h"

namespace vesk::desktopupdate {

struct FetchedManifest {
  std::string envelope;  // the raw bytes as served; the job keeps them
  Release release;
};

inline constexpr Duration kManifestMirrorLimit = std::chrono::seconds(12);

// Tries every mirror of the manifest address in order; a mirror that fails in any
// way (down, slow, redirecting, another status, unsigned or altered) is skipped.
Result<FetchedManifest> fetchManifest(const Context& ctx, Client& client, std::span<const uint8_t> key,
                                      std::string_view platform, Duration perMirror = kManifestMirrorLimit);

}  // namespace vesk::desktopupdate
