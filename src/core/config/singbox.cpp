/*
 * Assembles sing-box configurations as JSON trees and returns them as compact text. Both builders
 * share the tun inbound, the bootstrap DNS server and the route frame, then pass the tree through
 * adaptTunPlatform. The live configuration sends unmatched traffic to the local SOCKS outbound;
 * the blocker has only a direct outbound and relies on reject rules. Rules are tried in array
 * order, so the order of appending is part of the behaviour.
 */
#include "core/config/singbox.h"

#include "core/config/split_lists.h"

namespace vesk::core {

namespace {

using nlohmann::json;

constexpr const char* kTunAddress4 = "172.19.0.1/30";
constexpr const char* kTunAddress6 = "fdfe:dcba:9876::1/126";
constexpr const char* kTunDNSAddress = "172.19.0.2";
constexpr int kTunMTU = 1500;

json tunAddresses(const TunOptions& o) {
  json a = json::array({kTunAddress4});
  if (o.IPv6) a.push_back(kTunAddress6);
  return a;
}

// The adapter inbound both configurations share; the blocker's adapter answers no DNS.
json tunInbound(const TunOptions& o) {
  return {{"type", "tun"},
          {"tag", "tun-in"},
          {"interface_name", o.TunName},
          {"address", tunAddresses(o)},
          {"mtu", kTunMTU},
          {"auto_route", !o.ManualRoutes},
          {"strict_route", o.StrictRoute && !o.ManualRoutes},
          {"stack", "gvisor"}};
}

json adapterInbound(const TunOptions& o) {
  json in = tunInbound(o);
  in["dns_mode"] = "hijack";
  in["dns_address"] = json::array({kTunDNSAddress});
  return in;
}

std::string bootstrapServer(const TunOptions& o) {
  return o.BootstrapServer.empty() ? std::string("1.1.1.1") : o.BootstrapServer;
}

// Callers add this only when BootstrapHosts is not empty.
json bootstrapHostRule(const TunOptions& o) {
  return {{"domain", o.BootstrapHosts}, {"action", "route"}, {"server", "bootstrap"}};
}

// The route section around each configuration's own rules and final outbound.
json routeSection(json rules, const char* final, const TunOptions& o) {
  // The resolver is named by tag, so each configuration must define a "bootstrap" DNS server;
  // find_process supplies what the process rules match on.
  json route = {{"rules", std::move(rules)},
                {"final", final},
                {"default_domain_resolver", "bootstrap"},
                {"find_process", true}};
  if (o.RouteIface.empty()) route["auto_detect_interface"] = true;
  else route["default_interface"] = o.RouteIface;
  return route;
}

// The replace handler turns invalid UTF-8 into U+FFFD; the default one would make dump throw.
std::string write(const json& cfg) { return cfg.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

Result<std::string> BuildSingBox(const TunOptions& o) {
  if (o.TunName.empty() || o.SocksPort <= 0 || o.DNSPort <= 0 || o.XrayNames.empty())
    return fail("неполные параметры TUN");
  // The first route rule lets Xray's own processes out directly; without it their server
  // connections would enter the adapter and be sent back to Xray in a loop. The port 53 rule
  // precedes the loopback rule, so DNS sent to a loopback address is hijacked too.
  json cfg = {
      {"log", {{"level", "warn"}, {"timestamp", false}}},
      {"dns",
       {{"servers",
         json::array({{{"type", "udp"}, {"tag", "xray"}, {"server", "127.0.0.1"}, {"server_port", o.DNSPort}},
                      {{"type", "udp"}, {"tag", "bootstrap"}, {"server", bootstrapServer(o)}}})},
        {"rules", o.BootstrapHosts.empty() ? json::array() : json::array({bootstrapHostRule(o)})},
        {"final", "xray"},
        {"disable_cache", true},
        {"independent_cache", false}}},
      {"inbounds", json::array({adapterInbound(o)})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}},
                                 {{"type", "socks"},
                                  {"tag", "xray"},
                                  {"server", "127.0.0.1"},
                                  {"server_port", o.SocksPort},
                                  {"version", "5"},
                                  {"username", o.User},
                                  {"password", o.Pass}}})},
      {"route",
       routeSection(json::array({{{"process_name", o.XrayNames}, {"action", "route"}, {"outbound", "direct"}},
                                 {{"port", 53}, {"action", "hijack-dns"}},
                                 {{"ip_cidr", json::array({"127.0.0.0/8"})}, {"action", "route"}, {"outbound", "direct"}}}),
                    "xray", o)},
  };
  if (auto st = adaptTunPlatform(cfg, o); !st) return fail(st.error());
  // Bypass rules are appended ahead of the "lost" rules, so they still win in that mode.
  if (auto st = appendDirectApps(cfg, o.DirectApps); !st) return fail(st.error());
  if (auto st = appendLostMode(cfg, o); !st) return fail(st.error());
  return write(cfg);
}

Status appendLostMode(json& cfg, const TunOptions& o) {
  auto kill = NormalizeDirectApps(o.KillApps);
  if (!kill) return fail(kill.error());
  // Port 0 or no programs means the feature is off and cfg stays untouched; the list is checked
  // earlier, so a bad one fails even then. Only 0 means off: -1 and 65536 are errors below.
  if (o.ControlPort == 0 || kill->empty()) return ok();
  if (o.ControlPort < 1 || o.ControlPort > 65535 || o.ControlSecret.size() < kMinControlSecret)
    return fail("неполные параметры управления адаптером");
  json& rules = cfg["route"]["rules"];
  if (!rules.is_array()) rules = json::array();
  // Program rejects go in before the catch-all direct rule; in the other order that rule would
  // match first and let them out.
  for (json& r : appRules(*kill, {{"clash_mode", "lost"}, {"action", "reject"}})) rules.push_back(std::move(r));
  rules.push_back({{"clash_mode", "lost"}, {"action", "route"}, {"outbound", "direct"}});
  json& dnsRules = cfg["dns"]["rules"];
  if (!dnsRules.is_array()) dnsRules = json::array();
  dnsRules.push_back({{"clash_mode", "lost"}, {"action", "route"}, {"server", "bootstrap"}});
  // Starting in "tunnel" mode keeps the "lost" rules idle until the mode is switched over this
  // loopback interface.
  cfg["experimental"] = {{"clash_api",
                          {{"external_controller", "127.0.0.1:" + std::to_string(o.ControlPort)},
                           {"secret", o.ControlSecret},
                           {"default_mode", "tunnel"}}}};
  return ok();
}

Result<std::string> BuildBlocker(const TunOptions& o) {
  if (o.TunName.empty() || o.XrayNames.empty()) return fail("неполные параметры блокировки");
  auto kill = NormalizeDirectApps(o.KillApps);
  if (!kill) return fail(kill.error());
  // An empty program list means block everything, not nothing.
  bool wholeNetwork = kill->empty();

  json dnsRules = json::array();
  // Server names must precede the ".*" reject, or they could not be resolved while the network is
  // blocked.
  if (!o.BootstrapHosts.empty()) dnsRules.push_back(bootstrapHostRule(o));
  if (wholeNetwork) dnsRules.push_back({{"domain_regex", json::array({".*"})}, {"action", "reject"}});

  json rules = json::array({{{"process_name", o.XrayNames}, {"action", "route"}, {"outbound", "direct"}},
                            {{"port", 53}, {"action", "hijack-dns"}},
                            {{"ip_cidr", json::array({"127.0.0.0/8", "::1/128"})}, {"action", "route"}, {"outbound", "direct"}},
                            {{"ip_cidr", json::array({"0.0.0.0/0", "::/0"})}, {"action", "reject"}}});
  // The reject-all rule must stay last in the array above, since erase removes it by position:
  // index 3 of 4.
  if (!wholeNetwork) {
    // Only the chosen programs are stopped; everything else leaves directly.
    rules.erase(rules.size() - 1);
    for (json& r : appRules(*kill, {{"action", "reject"}})) rules.push_back(std::move(r));
  }

  json cfg = {
      {"log", {{"level", "warn"}, {"timestamp", false}}},
      {"dns",
       {{"servers", json::array({{{"type", "udp"}, {"tag", "bootstrap"}, {"server", bootstrapServer(o)}}})},
        {"rules", std::move(dnsRules)},
        {"final", "bootstrap"},
        {"disable_cache", true}}},
      {"inbounds", json::array({tunInbound(o)})},
      {"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}})},
      {"route", routeSection(std::move(rules), "direct", o)},
  };
  if (auto st = adaptTunPlatform(cfg, o); !st) return fail(st.error());
  return write(cfg);
}

}  // namespace vesk::core
