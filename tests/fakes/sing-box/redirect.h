// The kernel's part of the fake sing-box carrying the traffic of its network
// namespace: policy routing that sends everything but the Xray core's traffic
// into the adapter, and nat redirects that hand TCP and DNS to the fake's own
// listeners (carry.h). Everything installed is keyed by the adapter's name, so
// whatever a killed fake left is found again and removed by the next start of
// the same adapter or by `sing-box cleanup`.
#pragma once

#include <optional>
#include <string>

namespace fakesb {

struct RedirectPlan {
  std::string tun;                  // adapter name, "utun" and a number
  std::optional<unsigned> coreUid;  // traffic of this user goes direct
  int tcpPort = 0;                  // the transparent TCP listener on 127.0.0.1
  int dnsPort = 0;                  // the DNS forwarder (UDP and TCP) on 127.0.0.1
};

// The routing table number and packet mark of an adapter: 30000 plus its
// number (utun200 → 30200), so they never meet the system's own tables.
unsigned tableOf(const std::string& tun);
// The mark the fake's own sockets carry: they always leave directly.
unsigned markOf(const std::string& tun);

// Installs the plan after removing any leftover of the same adapter, in two
// steps: the redirects first, while the adapter is still down, so that from the
// moment it is up TCP and DNS are carried; then, once it is up, the routing into
// it. On failure each removes what was installed and returns the failing command.
std::optional<std::string> installRedirect(const RedirectPlan& plan);
std::optional<std::string> installRouting(const RedirectPlan& plan);
// Removes everything installed for this adapter (nothing when there is none).
void removeRedirect(const std::string& tun);
// Removes the leftovers of every adapter.
void removeAllRedirects();

}  // namespace fakesb
