/*
 * Builds the manifest address and spreads a primary address over the mirror hosts. An address that
 * fails a check yields an empty list.
 */
#include "desktopupdate/mirrors.h"

namespace vesk::desktopupdate {

std::string manifestURL() {
  return "https://" + std::string(kMirrorHosts[0]) + std::string(kUpdatesPath) + "manifest.json";
}

std::vector<std::string> updateMirrors(std::string_view address) {
  // The authority must be exactly the primary host: no user information, no port.
  const std::string prefix = "https://" + std::string(kMirrorHosts[0]) + std::string(kUpdatesPath);
  if (!address.starts_with(prefix)) return {};
  // The cut falls just after the host, so the remainder keeps its leading /win/updates/ and can be
  // appended to each host.
  std::string_view rest = address.substr(prefix.size() - kUpdatesPath.size());
  for (unsigned char c : rest) {
    if (c == '?' || c == '#' || c < 0x20 || c == 0x7f) return {};
  }
  std::vector<std::string> out;
  for (auto host : kMirrorHosts) {
    out.push_back("https://" + std::string(host) + std::string(rest));
  }
  return out;
}

}  // namespace vesk::desktopupdate
