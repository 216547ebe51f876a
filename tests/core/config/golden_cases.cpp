/*
 * Builds the table of profiles and parameters behind the golden tests. Profiles come from files in
 * the golden directory, while ports, accounts and secrets are fixed here, so repeated runs give
 * the builders the same input. A case first goes through BuildXray; tunFor then merges the
 * resulting summary into its adapter options.
 */
#include "core/config/golden_cases.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/tun_options.h"

namespace vesk::core::testing {

std::string goldenDir() { return VESK_CONFIG_GOLDEN_DIR; }

// Throws when the file cannot be opened, so a wrong directory stops the test instead of yielding
// empty text. Binary mode keeps the bytes unchanged.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

const std::string kSessionPass = "6f1d0c2b9a8e7d6c5b4a39281706f5e4";

TunOptions baseTun() {
  TunOptions o = vesk::testing::tunOptions("utun200");
  o.StrictRoute = true;
  return o;
}

}  // namespace

std::vector<GoldenCase> goldenCases() {
  std::vector<GoldenCase> cases;

  // A connection attempt: session ports and account, absent site list.
  GoldenCase balancer;
  balancer.name = "vless_balancer";
  balancer.profile = json::parse(readFile(goldenDir() + "/vless_balancer.profile.json"));
  balancer.socksPort = 20001;
  balancer.dnsPort = 20002;
  balancer.user = "vesk";
  balancer.pass = kSessionPass;
  balancer.tun = baseTun();
  balancer.blocker = true;
  cases.push_back(balancer);

  // Server measurement of every profile of a subscription: its own account and
  // an empty site list.
  auto subs = ParseSubscription(readFile(goldenDir() + "/multi_server.subscription.json"));
  if (!subs) throw std::runtime_error(subs.error().message());
  for (size_t i = 0; i < subs->size(); ++i) {
    GoldenCase m;
    m.name = "multi_server_" + std::to_string(i);
    m.profile = (*subs)[i];
    // The index keeps names and ports distinct: profile 2 becomes multi_server_2 with ports 31002
    // and 32002.
    m.socksPort = 31000 + static_cast<int>(i);
    m.dnsPort = 32000 + static_cast<int>(i);
    m.user = "0123456789abcdef0123456789abcdef";
    m.pass = "fedcba9876543210fedcba9876543210fedcba9876543210";
    // Engaged but empty, unlike the first case, which leaves the list absent.
    m.domains = std::vector<std::string>{};
    m.tun = baseTun();
    m.tun.TunName = "utun201";
    cases.push_back(m);
  }

  // Direct sites, direct programs and programs to block on a loss.
  GoldenCase lists;
  lists.name = "direct_lists";
  lists.profile = json::parse(readFile(goldenDir() + "/direct_lists.profile.json"));
  lists.socksPort = 20011;
  lists.dnsPort = 20012;
  lists.user = "vesk";
  lists.pass = kSessionPass;
  // The entries vary in case, a leading space and a trailing dot, and the first and last differ
  // only in case.
  lists.domains = std::vector<std::string>{"Example.COM", " shop.example.org.", "example.com"};
  lists.tun = baseTun();
  lists.tun.DirectApps = {"/Applications/zoom.us.app", "C:\\Program Files\\Steam\\steam.exe"};
  lists.tun.KillApps = {"/Applications/qBittorrent.app"};
  lists.tun.ControlPort = 20013;
  lists.tun.ControlSecret = "a1f21ceeaab95adb242958711c60b9f0";
  lists.tun.IPv6 = true;
  lists.blocker = true;
  cases.push_back(lists);
  return cases;
}

// Works on a copy of the case's options and overwrites the ports, account and bootstrap fields, so
// values set for those in c.tun have no effect.
TunOptions tunFor(const GoldenCase& c, const XraySummary& s) {
  TunOptions o = c.tun;
  o.SocksPort = c.socksPort;
  o.DNSPort = c.dnsPort;
  o.User = c.user;
  o.Pass = c.pass;
  o.BootstrapHosts = s.ServerHosts;
  o.BootstrapServer = s.BootstrapServer;
  return o;
}

}  // namespace vesk::core::testing
