// Changes of the physical network: reported from a netlink subscription in a
// namespace of the test's own, the adapter's own changes left out, a burst
// reported once.
#include "platform/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "core/proc/netns.h"
#include "support/eventually.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using vesk::testing::eventually;

TEST(NetWatch, PhysicalChangesAreReportedAndTheAdaptersAreNot) {
  vesk::testing::NamedNetns ns("vesk-netwatch");
  ASSERT_TRUE(ns.ok());
  for (const char* cmd : {"tuntap add phy0 mode tun", "link set phy0 up", "tuntap add VESK mode tun",
                          "link set VESK up"})
    ASSERT_EQ(ns.ip(cmd), 0) << cmd;
  std::atomic<int> calls{0};
  auto w = ns.inside([&] {
    return watchNetwork([&] { ++calls; },
                                  {.ignore = {"VESK"}, .settle = 30ms, .maxDelay = 500ms});
  });
  ASSERT_TRUE(w) << w.error().message();

  // The adapter's own address and routes, and loopback's, are not the network's.
  for (const char* cmd : {"addr add 10.77.0.2/30 dev VESK", "route add default dev VESK table 2022",
                          "route add 0.0.0.0/1 dev VESK", "-6 addr add fd00:77::2/64 dev VESK nodad",
                          "addr add 127.0.0.2/8 dev lo"})
    ASSERT_EQ(ns.ip(cmd), 0) << cmd;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls, 0);

  struct Step {
    const char* what;
    std::vector<const char*> cmds;
  };
  const std::vector<Step> steps = {
      {"an address appears", {"addr add 10.66.0.2/24 dev phy0"}},
      {"a default route appears", {"route add default via 10.66.0.1 dev phy0"}},
      {"the default route moves: one burst, one report",
       {"route del default via 10.66.0.1 dev phy0", "addr add 10.67.0.2/24 dev phy0",
        "route add default via 10.67.0.1 dev phy0"}},
      {"an IPv6 default route appears",
       {"addr add fd00:66::2/64 dev phy0 nodad", "route add default via fd00:66::1 dev phy0"}},
      {"the default route disappears", {"route del default via 10.67.0.1 dev phy0"}},
      {"the interface goes", {"link del phy0"}},
  };
  int want = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // A burst is one ip process (a batch): separate processes can start further
    // apart than the settle time on a loaded machine or in a sanitized build,
    // and the burst would then rightly be several.
    std::string batch = "printf '%s\\n'";
    for (const char* cmd : s.cmds) batch += std::string(" '") + cmd + "'";
    batch += " | ip -n " + ns.name() + " -batch -";
    ASSERT_EQ(vesk::testing::sh(batch), 0) << batch;
    ++want;
    EXPECT_TRUE(eventually([&] { return calls >= want; }));
    std::this_thread::sleep_for(100ms);  // well past the settle time: nothing more arrives
    EXPECT_EQ(calls, want);
    EXPECT_EQ((*w)->reported(), uint64_t(calls));
  }
  // Removing the adapter (and its routes with it) is still its own business.
  ASSERT_EQ(ns.ip("link del VESK"), 0);
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(calls, want);
  w->reset();  // stops and joins the watcher
}

// The adapter's wait learns of the interface from the system's announcement:
// an interface that appears or comes up ends a wait at once, and a wait that
// misses the moment still finds the announcement queued. Quiet or cancelled,
// a wait ends without one.
TEST(LinkWatch, InterfacesAppearingAndComingUpEndTheWait) {
  vesk::testing::NamedNetns ns("vesk-linkwatch");
  ASSERT_TRUE(ns.ok());
  auto w = ns.inside([] { return watchLinks(); });
  ASSERT_TRUE(w) << w.error().message();
  LinkWatch& links = **w;

  EXPECT_FALSE(links.wait(Context(), SteadyClock::now() + 50ms)) << "nothing has happened yet";
  CancelScope cancelled(Context::background());
  cancelled.ctx().cancel();
  EXPECT_FALSE(links.wait(cancelled.ctx(), SteadyClock::now() + 1h)) << "a context that has ended";

  struct Step {
    const char* what;
    const char* cmd;
    bool before;  // made before the wait starts: taken from the queue
  };
  const std::vector<Step> steps = {
      {"an adapter appears while the wait runs", "tuntap add utun201 mode tun", false},
      {"it comes up while the wait runs", "link set utun201 up", false},
      {"a second adapter appears before the wait", "tuntap add utun202 mode tun", true},
      {"an adapter goes", "link del utun202", false},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.before) {
      ASSERT_EQ(ns.ip(s.cmd), 0);
    }
    std::thread later;
    if (!s.before) later = std::thread([&] { EXPECT_EQ(ns.ip(s.cmd), 0); });
    // A limit far beyond any test: only the announcement ends this wait.
    EXPECT_TRUE(links.wait(Context(), SteadyClock::now() + 1h));
    if (later.joinable()) later.join();
    // Whatever else the change announced is taken by the next wait, not left to
    // end one that comes after the next step.
    links.wait(Context(), SteadyClock::now() + 20ms);
  }

  // A context that ends during the wait ends it, and does not end the next one.
  CancelScope scope(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    scope.ctx().cancel();
  });
  EXPECT_FALSE(links.wait(scope.ctx(), SteadyClock::now() + 1h));
  canceller.join();
  std::thread appear([&] { EXPECT_EQ(ns.ip("tuntap add utun203 mode tun"), 0); });
  EXPECT_TRUE(links.wait(Context(), SteadyClock::now() + 1h));
  appear.join();
}

TEST(NetWatch, ParsesOnlyWhatMatters) {
  // Built by hand: a default route through interface 7, a /24 route, a host-scope
  // address, a universe-scope address and a link message naming interface 7.
  std::string dgram;
  auto add = [&](uint16_t type, const void* body, size_t len, std::vector<std::pair<uint16_t, std::string>> attrs) {
    std::string m(NLMSG_LENGTH(len), '\0');
    std::memcpy(m.data() + NLMSG_HDRLEN, body, len);
    m.resize(NLMSG_ALIGN(m.size()), '\0');
    for (auto& [t, v] : attrs) {
      std::string a(RTA_LENGTH(v.size()), '\0');
      auto* ra = reinterpret_cast<rtattr*>(a.data());
      ra->rta_type = t;
      ra->rta_len = uint16_t(RTA_LENGTH(v.size()));
      std::memcpy(a.data() + RTA_LENGTH(0), v.data(), v.size());
      a.resize(RTA_ALIGN(a.size()), '\0');
      m += a;
    }
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    h->nlmsg_len = uint32_t(m.size());
    h->nlmsg_type = type;
    dgram += m;
  };
  uint32_t seven = 7;
  std::string oif(reinterpret_cast<const char*>(&seven), 4);
  rtmsg def{};
  def.rtm_family = AF_INET;
  def.rtm_type = RTN_UNICAST;
  def.rtm_table = RT_TABLE_MAIN;
  add(RTM_NEWROUTE, &def, sizeof def, {{RTA_OIF, oif}});
  rtmsg net = def;
  net.rtm_dst_len = 24;
  add(RTM_NEWROUTE, &net, sizeof net, {{RTA_OIF, oif}});
  ifaddrmsg host{};
  host.ifa_family = AF_INET;
  host.ifa_scope = RT_SCOPE_HOST;
  host.ifa_index = 1;
  add(RTM_NEWADDR, &host, sizeof host, {});
  ifaddrmsg uni = host;
  uni.ifa_scope = RT_SCOPE_UNIVERSE;
  uni.ifa_index = 7;
  add(RTM_DELADDR, &uni, sizeof uni, {});
  ifinfomsg link{};
  link.ifi_index = 7;
  add(RTM_DELLINK, &link, sizeof link, {{IFLA_IFNAME, std::string("VESK\0", 5)}});

  auto changes = parseNetChanges(dgram);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, NetChange::Kind::DefaultRoute);
  EXPECT_EQ(changes[0].ifindex, 7u);
  EXPECT_EQ(changes[1].kind, NetChange::Kind::Address);
  EXPECT_EQ(changes[2].kind, NetChange::Kind::Link);
  EXPECT_EQ(changes[2].ifname, "VESK");

  // The link message in the same datagram names interface 7 as the adapter,
  // even though it has gone and can no longer be looked up.
  NetChangeFilter adapterOnly({"VESK"});
  adapterOnly.nameOf = [](unsigned) { return std::nullopt; };
  EXPECT_FALSE(adapterOnly.relevant(changes));
  NetChangeFilter other({"utun9"});
  other.nameOf = [](unsigned) { return std::nullopt; };
  EXPECT_TRUE(other.relevant(changes));
  // An interface never seen counts as the network's.
  NetChangeFilter unknown({"VESK"});
  unknown.nameOf = [](unsigned) { return std::nullopt; };
  EXPECT_TRUE(unknown.relevant({changes[0]}));

  // Cut short anywhere: no crash, nothing read past the end.
  for (size_t n = 0; n < dgram.size(); ++n) parseNetChanges(std::string_view(dgram.data(), n));
}

}  // namespace
}  // namespace vesk::platform
