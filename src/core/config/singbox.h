// sing-box's two configurations: the adapter of a live connection (all traffic
// into the utun adapter and out through the local SOCKS5 entry, optionally with a
// "lost" rule mode switched over the control interface), and the network blocker
// used while the tunnel is down. Pure functions of TunOptions.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::core {

struct TunOptions {
  std::vector<std::string> DirectApps;
  std::vector<std::string> KillApps;
  int ControlPort = 0;
  std::string ControlSecret;
  std::string TunName;
  int SocksPort = 0;
  std::string User;
  std::string Pass;
  int DNSPort = 0;
  std::vector<std::string> BootstrapHosts;
  std::string BootstrapServer;
  std::vector<std::string> XrayNames;
  std::vector<std::string> XrayPaths;
  bool StrictRoute = false;
  bool IPv6 = false;
  bool ManualRoutes = false;
  std::string RouteIface;
};

inline constexpr std::size_t kMinControlSecret = 16;

Result<std::string> BuildSingBox(const TunOptions& o);
Result<std::string> BuildBlocker(const TunOptions& o);

// The macOS rules every adapter and blocker configuration gets.
Status adaptTunPlatform(nlohmann::json& config, const TunOptions& o);
// Adds the "lost" rule mode and the control interface when programs are to be
// blocked while the tunnel is lost.
Status appendLostMode(nlohmann::json& config, const TunOptions& o);

}  // namespace vesk::core
