/*
 * Checks the sing-box configuration text that BuildSingBox and BuildBlocker make from a TunOptions
 * value. A test starts from options that are accepted, changes a few fields, and compares either
 * the parsed JSON or the error text. Route and DNS rules are compared by index, because sing-box
 * takes them from the top down and a rule in the wrong place changes where traffic goes. Name,
 * path and manual-route checks apply to both builders, so those tests run against both.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/singbox.h"
#include "support/tun_options.h"

namespace vesk::core {
namespace {

using nlohmann::json;

TunOptions adapterOptions() {
  TunOptions o = vesk::testing::tunOptions("utun200", 1080, 5353, "vesk", "0123456789abcdef0123456789abcdef");
  // Switched on so that the layout test can show that the macOS output leaves strict_route out
  // even when it is asked for.
  o.StrictRoute = true;
  return o;
}

TunOptions blockerOptions() { return vesk::testing::tunOptions("utun201"); }

// A failed build is recorded and gives null JSON, so the missing result is not dereferenced. The
// streamed error text is evaluated only when the expectation fails.
json adapter(const TunOptions& o) {
  auto r = BuildSingBox(o);
  EXPECT_TRUE(r) << r.error().message();
  return r ? json::parse(*r) : json();
}

// Success becomes the text "<ok>", which lets one comparison in a table cover both accepted and
// refused options.
std::string adapterError(const TunOptions& o) {
  auto r = BuildSingBox(o);
  return r ? std::string("<ok>") : r.error().message();
}

std::string blockerError(const TunOptions& o) {
  auto r = BuildBlocker(o);
  return r ? std::string("<ok>") : r.error().message();
}

TEST(BuildSingBox, MissingParameters) {
  // Lambdas without captures convert to plain function pointers, so the table can hold them. Every
  // change is made to fresh options, so one missing value alone must cause the refusal; a negative
  // DNS port counts as missing.
  for (auto change : std::vector<void (*)(TunOptions&)>{
           [](TunOptions& o) { o.TunName.clear(); }, [](TunOptions& o) { o.SocksPort = 0; },
           [](TunOptions& o) { o.DNSPort = -1; }, [](TunOptions& o) { o.XrayNames.clear(); }}) {
    TunOptions o = adapterOptions();
    change(o);
    EXPECT_EQ(adapterError(o), "неполные параметры TUN");
  }
  TunOptions b = blockerOptions();
  b.TunName.clear();
  EXPECT_EQ(blockerError(b), "неполные параметры блокировки");
  b = blockerOptions();
  b.XrayNames.clear();
  EXPECT_EQ(blockerError(b), "неполные параметры блокировки");
}

TEST(AdaptTunPlatform, AdapterNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {{"utun7", true},    {"utun0", true},    {"utun65534", true}, {"utun200", true},
               {"utun07", false},  {"utun+7", false},  {"utun-7", false},   {"utun65535", false},
               {"utun", false},    {"en0", false},     {"UTUN7", false},    {"utun7 ", false},
               {"utun100000", false}, {"xutun7", false}};
  // The number after "utun" must be plain decimal from 0 to 65534, without a sign, leading zero or
  // trailing space. So "utun0" passes while "utun07" and "utun65535" do not.
  for (const auto& c : cases) {
    TunOptions o = adapterOptions();
    o.TunName = c.name;
    EXPECT_EQ(adapterError(o), c.ok ? "<ok>" : "macOS требует имя адаптера utunN") << c.name;
    TunOptions b = blockerOptions();
    b.TunName = c.name;
    EXPECT_EQ(blockerError(b), c.ok ? "<ok>" : "macOS требует имя адаптера utunN") << c.name;
  }
}

TEST(AdaptTunPlatform, XrayPathAndManualRoutes) {
  // Exactly one path is wanted: absolute, already in its shortest form, and ending in the file
  // name "xray" in lower case. Paths with "//", "." or ".." are refused rather than cleaned up,
  // even where they would lead to the same file.
  struct Case {
    std::vector<std::string> paths;
    bool ok;
  } cases[] = {
      {{"/opt/core/xray"}, true},
      {{"/xray"}, true},
      {{"/opt/core/xray/"}, false},
      {{"opt/core/xray"}, false},
      {{"/opt//core/xray"}, false},
      {{"/opt/./core/xray"}, false},
      {{"/opt/../core/xray"}, false},
      {{"/opt/core/xray2"}, false},
      {{"/opt/core/Xray"}, false},
      {{}, false},
      {{"/a/xray", "/b/xray"}, false},
  };
  for (const auto& c : cases) {
    TunOptions o = adapterOptions();
    o.XrayPaths = c.paths;
    EXPECT_EQ(adapterError(o), c.ok ? "<ok>" : "macOS требует фиксированный абсолютный путь ядра Xray")
        << (c.paths.empty() ? "" : c.paths[0]);
  }
  TunOptions o = adapterOptions();
  o.ManualRoutes = true;
  // The interface is filled in so that ManualRoutes itself is the reason for the refusal; an
  // interface alone is accepted, as the layout test shows.
  o.RouteIface = "en0";
  EXPECT_EQ(adapterError(o), "ручные Linux-маршруты недоступны на macOS");
  TunOptions b = blockerOptions();
  b.ManualRoutes = true;
  EXPECT_EQ(blockerError(b), "ручные Linux-маршруты недоступны на macOS");
}

TEST(BuildSingBox, AdapterLayout) {
  TunOptions o = adapterOptions();
  json cfg = adapter(o);
  // This reference, like rules below, points into cfg and dangles once cfg is assigned again. The
  // second half of the test therefore indexes cfg anew.
  const json& tun = cfg["inbounds"][0];
  EXPECT_EQ(tun["address"], json::array({"172.19.0.1/30"}));
  EXPECT_FALSE(tun.contains("strict_route"));
  EXPECT_EQ(tun["auto_route"], true);
  EXPECT_EQ(tun["dns_mode"], "hijack");
  EXPECT_EQ(cfg["dns"]["rules"], json::array());  // present and empty without bootstrap hosts
  EXPECT_EQ(cfg["dns"]["servers"][1]["server"], "1.1.1.1");
  const json& rules = cfg["route"]["rules"];
  ASSERT_EQ(rules.size(), 4u);
  EXPECT_EQ(rules[0], json({{"ip_cidr", json::array({"172.19.0.2/32"})}, {"port", 53}, {"action", "hijack-dns"}}));
  EXPECT_EQ(rules[1], json({{"process_path", o.XrayPaths}, {"action", "route"}, {"outbound", "direct"}}));
  EXPECT_EQ(rules[2], json({{"port", 53}, {"action", "hijack-dns"}}));
  EXPECT_EQ(rules[3], json({{"ip_cidr", json::array({"127.0.0.0/8"})}, {"action", "route"}, {"outbound", "direct"}}));
  EXPECT_FALSE(cfg.contains("experimental"));
  EXPECT_EQ(cfg["route"]["auto_detect_interface"], true);

  o.IPv6 = true;
  o.BootstrapHosts = {"a.example", "b.example"};
  o.BootstrapServer = "9.9.9.9";
  o.RouteIface = "en0";  // without ManualRoutes the interface still names the way out
  cfg = adapter(o);
  EXPECT_EQ(cfg["inbounds"][0]["address"], json::array({"172.19.0.1/30", "fdfe:dcba:9876::1/126"}));
  EXPECT_EQ(cfg["dns"]["rules"], json::array({{{"domain", json::array({"a.example", "b.example"})}, {"action", "route"}, {"server", "bootstrap"}}}));
  EXPECT_EQ(cfg["dns"]["servers"][1]["server"], "9.9.9.9");
  EXPECT_EQ(cfg["route"]["default_interface"], "en0");
  // A named interface replaces automatic detection; the output carries one setting or the other.
  EXPECT_FALSE(cfg["route"].contains("auto_detect_interface"));
}

TEST(BuildSingBox, DirectAppsAndLostMode) {
  TunOptions o = adapterOptions();
  o.DirectApps = {"/Applications/Zoom.app", "C:\\x\\y.exe"};
  o.KillApps = {"/Applications/Torrent.app"};
  o.ControlPort = 9090;
  o.ControlSecret = std::string(16, 'f');
  json cfg = adapter(o);
  const json& rules = cfg["route"]["rules"];
  // Four fixed rules, one for the app bundle, one for the exe, and two for the "lost" mode make
  // eight.
  ASSERT_EQ(rules.size(), 8u);
  EXPECT_EQ(rules[4]["process_path_regex"], json::array({"^/Applications/Zoom\\.app/Contents/.*$"}));
  EXPECT_EQ(rules[4]["outbound"], "direct");
  EXPECT_EQ(rules[5]["process_path"], json::array({"C:\\x\\y.exe"}));
  // The reject for the kill list has to stand above the direct rule for the same mode. In the
  // other order the direct rule would match first and let those programs out.
  EXPECT_EQ(rules[6], json({{"clash_mode", "lost"}, {"action", "reject"},
                            {"process_path_regex", json::array({"^/Applications/Torrent\\.app/Contents/.*$"})}}));
  EXPECT_EQ(rules[7], json({{"clash_mode", "lost"}, {"action", "route"}, {"outbound", "direct"}}));
  // In "lost" mode lookups go to the bootstrap server, so programs sent out directly can still
  // resolve names.
  EXPECT_EQ(cfg["dns"]["rules"], json::array({{{"clash_mode", "lost"}, {"action", "route"}, {"server", "bootstrap"}}}));
  EXPECT_EQ(cfg["experimental"],
            json({{"clash_api", {{"external_controller", "127.0.0.1:9090"}, {"secret", o.ControlSecret}, {"default_mode", "tunnel"}}}}));

  // Sixteen characters is the shortest secret accepted, so fifteen is just below the limit.
  o.ControlSecret = std::string(15, 'f');
  EXPECT_EQ(adapterError(o), "неполные параметры управления адаптером");
  o.ControlSecret = std::string(16, 'f');
  for (int port : {-1, 65536}) {
    o.ControlPort = port;
    EXPECT_EQ(adapterError(o), "неполные параметры управления адаптером");
  }
  // The highest valid port. Zero is no error either: it turns the control interface off, as the
  // next step shows.
  o.ControlPort = 65535;
  EXPECT_EQ(adapterError(o), "<ok>");

  // Without a control port there is no lost mode, but the list is still checked.
  o.ControlPort = 0;
  o.ControlSecret.clear();
  cfg = adapter(o);
  EXPECT_FALSE(cfg.contains("experimental"));
  // The four fixed rules and the two for DirectApps remain; both "lost" rules are gone.
  EXPECT_EQ(cfg["route"]["rules"].size(), 6u);
  o.KillApps = {"/usr/bin/transmission"};
  EXPECT_EQ(adapterError(o), "выберите exe или приложение macOS");
  // No kill programs: a control port alone adds nothing.
  o.KillApps.clear();
  o.ControlPort = 9090;
  EXPECT_FALSE(adapter(o).contains("experimental"));
  o.DirectApps = {"/Applications/a..b.app"};
  EXPECT_EQ(adapterError(o), "неверный путь программы");
}

TEST(BuildBlocker, WholeNetworkAndProgramForms) {
  TunOptions o = blockerOptions();
  o.BootstrapHosts = {"vpn.example.com"};
  auto whole = BuildBlocker(o);
  ASSERT_TRUE(whole) << whole.error().message();
  json cfg = json::parse(*whole);
  const json& rules = cfg["route"]["rules"];
  // The fifth rule rejects all IPv4 and IPv6 addresses, so what must still work, such as Xray
  // itself and loopback, has to come before it.
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules[0]["action"], "hijack-dns");
  EXPECT_EQ(rules[1]["process_path"], json(o.XrayPaths));
  EXPECT_EQ(rules[3]["ip_cidr"], json::array({"127.0.0.0/8", "::1/128"}));
  EXPECT_EQ(rules[4], json({{"ip_cidr", json::array({"0.0.0.0/0", "::/0"})}, {"action", "reject"}}));
  // The server's own host is matched before the ".*" reject. Otherwise its name could not be
  // resolved while the block is on, and no new connection could be made.
  EXPECT_EQ(cfg["dns"]["rules"], json::array({{{"domain", json::array({"vpn.example.com"})}, {"action", "route"}, {"server", "bootstrap"}},
                                              {{"domain_regex", json::array({".*"})}, {"action", "reject"}}}));
  // The final route matters once programs are listed: there is then no reject for all addresses,
  // and unlisted programs go out directly.
  EXPECT_EQ(cfg["route"]["final"], "direct");
  EXPECT_EQ(cfg["inbounds"][0]["dns_mode"], "hijack");
  EXPECT_FALSE(cfg["inbounds"][0].contains("strict_route"));
  EXPECT_FALSE(cfg["inbounds"][0].contains("dns_address"));
  EXPECT_EQ(cfg["outbounds"], json::array({{{"type", "direct"}, {"tag", "direct"}}}));

  // With programs named, the block narrows to them. The repeated bundle gives one rule, and the
  // rules keep the order of the list.
  o.KillApps = {"/Applications/Torrent.app", "C:\\t\\t.exe", "/Applications/Torrent.app"};
  auto apps = BuildBlocker(o);
  ASSERT_TRUE(apps) << apps.error().message();
  cfg = json::parse(*apps);
  const json& appRules = cfg["route"]["rules"];
  ASSERT_EQ(appRules.size(), 6u);  // four rules, then one per distinct program
  EXPECT_EQ(appRules[3]["ip_cidr"], json::array({"127.0.0.0/8", "::1/128"}));
  EXPECT_EQ(appRules[4], json({{"action", "reject"}, {"process_path_regex", json::array({"^/Applications/Torrent\\.app/Contents/.*$"})}}));
  EXPECT_EQ(appRules[5], json({{"action", "reject"}, {"process_path", json::array({"C:\\t\\t.exe"})}}));
  EXPECT_EQ(cfg["dns"]["rules"].size(), 1u);  // no ".*" rule

  o.BootstrapHosts.clear();
  o.KillApps.clear();
  cfg = json::parse(*BuildBlocker(o));
  // Without server hosts there is no bootstrap rule, and the reject for all names stands alone.
  EXPECT_EQ(cfg["dns"]["rules"], json::array({{{"domain_regex", json::array({".*"})}, {"action", "reject"}}}));
  // Thirty-one copies of one program are refused although they would make a single rule: the limit
  // counts entries, not distinct programs.
  o.KillApps = std::vector<std::string>(31, "/A.app");
  EXPECT_EQ(blockerError(o), "не больше 30 программ");
}

TEST(BuildSingBox, OutputKeysInByteOrder) {
  TunOptions o = adapterOptions();
  // A kill program and the control settings bring the "lost" rules and the experimental section
  // into the text, so their keys are checked for order too.
  o.KillApps = {"/Applications/T.app"};
  o.ControlPort = 9090;
  o.ControlSecret = std::string(32, 'a');
  auto r = BuildSingBox(o);
  ASSERT_TRUE(r);
  // nlohmann::json re-serialises in byte order; the text must already be in it.
  EXPECT_EQ(json::parse(*r).dump(), *r);
  auto b = BuildBlocker(blockerOptions());
  ASSERT_TRUE(b);
  EXPECT_EQ(json::parse(*b).dump(), *b);
}

}  // namespace
}  // namespace vesk::core
