// The kernel's part of the fake sing-box carrying the traffic of its network
// namespace: policy routing that sends everything but the Xray core's traffic
// into the adapter, and nat redirects that hand TCP and DNS to the fake's own
// listeners (carry.h). Everything installed is keyed by the adapter's name, so
// whatever a killed fake left is found again and removed by the next start of
// the same adapter or by `sing-box cleanup`.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fakesb {

struct RedirectPlan {
  std::string tun;                  // adapter name, "utun" and a number
  std::optional<unsigned> coreUid;  // traffic of this user goes direct
  int tcpPort = 0;                  // the transparent TCP listener on 127.0.0.1
  int dnsPort = 0;                  // the DNS forwarder (UDP and TCP) on 127.0.0.1
  bool leak = false;                // only the adapter's DNS address is hijacked; the rest leaves directly
  bool direct = false;              // DNS is hijacked, everything else leaves directly (nothing is carried)
  // IPv6 as the real program routes it: with an IPv6 address on the adapter it
  // is carried like IPv4; without one it leaves directly, unless strict routing
  // makes it unreachable.
  bool inet6 = false;
  bool strict = false;
};

// The routing table number and packet mark of an adapter: 30000 plus its
// number (utun200 → 30200), so they never meet the system's own tables.
unsigned tableOf(const std::string& tun);
// The mark the fake's own sockets carry: they always leave directly.
unsigned markOf(const std::string& tun);

// Installs the plan (the caller removes whatever a killed fake of the same
// adapter left first, with removeRedirect), in two steps: the redirects first, while the adapter is still down, so that from the
// moment it is up TCP and DNS are carried; then, once it is up, the routing into
// it. On failure each removes what was installed and returns the failing command.
std::optional<std::string> installRedirect(const RedirectPlan& plan);
std::optional<std::string> installRouting(const RedirectPlan& plan);
// Turns carrying off (everything but DNS leaves directly) or back on, for an
// installed plan; the plan then says which. On failure the plan is unchanged
// (a failed second step undoes the first).
std::optional<std::string> setDirect(RedirectPlan& plan, bool direct);
// Removes everything installed for this adapter (nothing when there is none),
// the program rules (programs.h) included.
void removeRedirect(const std::string& tun);
// Removes the leftovers of every adapter.
void removeAllRedirects();

// The packet filter's tools, one pair per family.
struct FilterTools {
  const char* save;
  const char* restore;
};
inline constexpr FilterTools kIptables{"/usr/sbin/iptables-save", "/usr/sbin/iptables-restore"};
inline constexpr FilterTools kIp6tables{"/usr/sbin/ip6tables-save", "/usr/sbin/ip6tables-restore"};

// Runs a tool by absolute path with `input` on its standard input; its output
// (and error output) in *out; the exit status, or -1.
int runTool(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& input = "");
// Removes, from the given tables of iptables and ip6tables, the fake's chains
// that pass `pick` (table, chain name), with their jumps from OUTPUT and
// POSTROUTING.
void removeChains(const std::vector<std::string>& tables,
                  const std::function<bool(const std::string& table, const std::string& chain)>& pick);

}  // namespace fakesb
