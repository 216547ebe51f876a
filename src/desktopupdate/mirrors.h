// The update mirror hosts. The first one is the primary host that every signed
// address names; the others serve the same paths.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktopupdate {

inline constexpr std::array<std::string_view, 3> kMirrorHosts = {
    "updates.vesk.app",
    "updates-eu.vesk.app",
    "vesk-mirror.net",
};

inline constexpr std::string_view kUpdatesPath = "/win/updates/";

// "https://<primary>/win/updates/manifest.json".
std::string manifestURL();

// One address per mirror host, in order, each the given address with only its host
// replaced; empty when the address is not an https address on the primary host
// under /win/updates/ without query, fragment or user information.
std::vector<std::string> updateMirrors(std::string_view address);

}  // namespace vesk::desktopupdate
