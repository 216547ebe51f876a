// Adapter and blocker options as the service fills them, for tests and benchmarks
// that build sing-box configurations.
#pragma once

#include <string>

#include "core/config/singbox.h"

namespace vesk::testing {

// Where the service installs the Xray core; the tunnel lets this program out directly.
inline const std::string kTestCorePath = "/Library/Application Support/VESK/helper/core/xray";

// The fields every configuration needs: the adapter's name and the core's process.
// An adapter also takes the core's SOCKS5 and DNS entry with the session's account;
// a blocker leaves them at zero.
inline core::TunOptions tunOptions(std::string tunName, int socksPort = 0, int dnsPort = 0, std::string user = {},
                                   std::string pass = {}) {
  core::TunOptions o;
  o.TunName = std::move(tunName);
  o.SocksPort = socksPort;
  o.DNSPort = dnsPort;
  o.User = std::move(user);
  o.Pass = std::move(pass);
  o.XrayNames = {"xray"};
  o.XrayPaths = {kTestCorePath};
  return o;
}

}  // namespace vesk::testing
