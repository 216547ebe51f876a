// Changes of the physical network: reported from a netlink subscription in a
// namespace of the test's own, the adapter's own changes left out, a burst
// reported once; and the engine turning a change into a re-check that ends a
// recovery wait.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include "core/config/profiles.h"
#include "core/engine.h"
#include "core/proc/netns.h"
#include "core/session/session.h"
#include "platform/netwatch.h"
#include "engine_fakes.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;
using vesk::core::testing::eventually;

TEST(NetWatch, PhysicalChangesAreReportedAndTheAdaptersAreNot) {
  vesk::testing::NamedNetns ns("vesk-netwatch");
  ASSERT_TRUE(ns.ok());
  for (const char* cmd : {"tuntap add phy0 mode tun", "link set phy0 up", "tuntap add VESK mode tun",
                          "link set VESK up"})
    ASSERT_EQ(ns.ip(cmd), 0) << cmd;
  std::atomic<int> calls{0};
  auto w = ns.inside([&] {
    return platform::watchNetwork([&] { ++calls; },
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

  struct step {
    const char* what;
    std::vector<const char*> cmds;
  };
  const std::vector<step> steps = {
      {"an address appears", {"addr add 10.66.0.2/24 dev phy0"}},
      {"a default route appears", {"route add default via 10.66.0.1 dev phy0"}},
      {"the default route moves: one burst, one report",
       {"route del default via 10.66.0.1 dev phy0", "addr add 10.67.0.2/24 dev phy0",
        "route add default via 10.67.0.1 dev phy0"}},
      {"an IPv6 default route appears",
       {"-6 addr add fd00:66::2/64 dev phy0 nodad", "-6 route add default via fd00:66::1 dev phy0"}},
      {"the default route disappears", {"route del default via 10.67.0.1 dev phy0"}},
      {"the interface goes", {"link del phy0"}},
  };
  int want = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    for (const char* cmd : s.cmds) ASSERT_EQ(ns.ip(cmd), 0) << cmd;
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

  auto changes = platform::parseNetChanges(dgram);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, platform::NetChange::Kind::DefaultRoute);
  EXPECT_EQ(changes[0].ifindex, 7u);
  EXPECT_EQ(changes[1].kind, platform::NetChange::Kind::Address);
  EXPECT_EQ(changes[2].kind, platform::NetChange::Kind::Link);
  EXPECT_EQ(changes[2].ifname, "VESK");

  // The link message in the same datagram names interface 7 as the adapter,
  // even though it has gone and can no longer be looked up.
  platform::NetChangeFilter adapterOnly({"VESK"});
  adapterOnly.nameOf = [](unsigned) { return std::nullopt; };
  EXPECT_FALSE(adapterOnly.relevant(changes));
  platform::NetChangeFilter other({"utun9"});
  other.nameOf = [](unsigned) { return std::nullopt; };
  EXPECT_TRUE(other.relevant(changes));
  // An interface never seen counts as the network's.
  platform::NetChangeFilter unknown({"VESK"});
  unknown.nameOf = [](unsigned) { return std::nullopt; };
  EXPECT_TRUE(unknown.relevant({changes[0]}));

  // Cut short anywhere: no crash, nothing read past the end.
  for (size_t n = 0; n < dgram.size(); ++n) platform::parseNetChanges(std::string_view(dgram.data(), n));
}

TEST(NetWatch, AChangeEndsARecoveryWaitAtOnce) {
  auto e = Engine::NewEngine({});
  std::function<void()> changed;
  std::atomic<int> watchers{0};
  e->netWatchStarter = [&](std::function<void()> onChange) -> std::unique_ptr<platform::NetWatch> {
    changed = std::move(onChange);
    ++watchers;
    return nullptr;
  };
  std::atomic<int> calls{0};
  e->sessionStarter = [&](const attemptRequest& req, const std::optional<Trace>&, std::function<void()>,
                          std::shared_ptr<session>) -> Engine::StartResult {
    if (calls++ == 0) {
      auto s = std::make_shared<session>();
      s->attempt = req.attempt;
      s->proxy = Trace{"198.51.100.20", "DE", kViaSystem};
      s->direct = Trace{"203.0.113.10", "RU", kViaDirect};
      return {s, std::nullopt};
    }
    return {nullptr, failure{"server_unreachable", "сервер недоступен"}};
  };
  e->sessionWatcher = [](const Context&, int64_t, const std::shared_ptr<session>&) {
    return std::string("ядро Xray завершилось");
  };
  e->retrySleep = [](const Context&, Duration) { return true; };
  e->waits.maintainEvery = 1h;  // the recovery wait's only ways out: its 15 s, a re-check, the end
  ConnectRequest r;
  r.config = vesk::core::testing::minimalProfile();
  r.profile = "P";
  r.exclusions = {std::nullopt, std::vector<std::string>{}};
  ASSERT_TRUE(e->connect(r));
  // The loss, three quick retries, then the first 15-second recovery wait.
  ASSERT_TRUE(eventually([&] { return e->state().Error.has_value() && calls == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(calls, 4);
  ASSERT_TRUE(changed);
  changed();
  EXPECT_TRUE(eventually([&] { return calls == 5; }, 5s));
  e->Disconnect();
  EXPECT_EQ(watchers, 1);
}

// The quick retries' sleeps after a loss end at a change of the network too:
// the attempt that follows may pass on the new network.
TEST(NetWatch, AChangeEndsAQuickRetrySleep) {
  auto e = Engine::NewEngine({});
  std::mutex mu;
  std::function<void()> changed;
  e->netWatchStarter = [&](std::function<void()> onChange) -> std::unique_ptr<platform::NetWatch> {
    std::lock_guard g(mu);
    changed = std::move(onChange);
    return nullptr;
  };
  auto change = [&] {
    std::lock_guard g(mu);
    ASSERT_TRUE(changed);
    changed();
  };
  std::atomic<int> calls{0};
  e->sessionStarter = [&](const attemptRequest& req, const std::optional<Trace>&, std::function<void()>,
                          std::shared_ptr<session>) -> Engine::StartResult {
    if (calls++ == 0) {
      auto s = std::make_shared<session>();
      s->attempt = req.attempt;
      s->proxy = Trace{"198.51.100.20", "DE", kViaSystem};
      s->direct = Trace{"203.0.113.10", "RU", kViaDirect};
      return {s, std::nullopt};
    }
    return {nullptr, failure{"server_unreachable", "сервер недоступен"}};
  };
  e->sessionWatcher = [](const Context&, int64_t, const std::shared_ptr<session>&) {
    return std::string("ядро Xray завершилось");
  };
  // Every quick retry sleeps an hour unless something ends it.
  e->retrySleep = [](const Context& c, Duration) { return c.sleepFor(1h); };
  ConnectRequest r;
  r.config = vesk::core::testing::minimalProfile();
  r.profile = "P";
  r.exclusions = {std::nullopt, std::vector<std::string>{}};
  ASSERT_TRUE(e->connect(r));
  ASSERT_TRUE(eventually([&] { return e->state().Retry == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls, 1) << "slept through: nothing ends an hour's sleep by itself";
  // The sleep after the loss, then the one after the first failed retry.
  for (int want : {2, 3}) {
    change();
    EXPECT_TRUE(eventually([&] { return calls == want; }, 5s)) << "calls=" << calls;
    EXPECT_TRUE(eventually([&] { return e->state().Retry == want; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(calls, want);
  }
  EXPECT_EQ(e->state().Status, "reconnecting");
  e->Disconnect();
}
