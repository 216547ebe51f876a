// The attempt in the test world (run through tests/e2e/world_run.sh): real v2ray
// behind the core wrapper, the fake adapter program that really carries the
// client's traffic, the fake scutil that really points the resolver, real
// proxy servers and trace endpoints. Waits are shortened; the real binary's
// end-to-end test covers the design's own.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/engine.h"
#include "core/proc/ports.h"
#include "core/run/blocker.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Runs one of the world's shell helpers (tests/e2e/world.sh) on the running world.
int world(const std::string& command) {
  std::string e2e = VESK_SOURCE_DIR "/tests/e2e";
  std::string script = "source '" + e2e + "/sandbox.sh'; source '" + e2e + "/world.sh'; " + command;
  return std::system(("bash -c \"" + script + "\" >/dev/null 2>&1").c_str());
}

// The same, with what the helper printed (its last line).
std::string worldOut(const std::string& command) {
  std::string e2e = VESK_SOURCE_DIR "/tests/e2e";
  std::string script = "source '" + e2e + "/sandbox.sh'; source '" + e2e + "/world.sh'; " + command;
  FILE* p = ::popen(("bash -c \"" + script + "\" 2>/dev/null").c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out.substr(out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
}

// The country an ordinary program's request reached the trace endpoint from
// ("loc=" of world_trace_as and its kin), empty when it reached nothing.
std::string exitCountry(const std::string& traceLine) {
  auto at = traceLine.find("loc=");
  return at == std::string::npos ? "" : traceLine.substr(at + 4);
}

// Processes of cores and adapter programs still running.
std::vector<std::string> coreProcesses() {
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string comm = readFile(std::string("/proc/") + e->d_name + "/comm");
    while (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == "v2ray" || comm == "xray" || comm == "sing-box") out.push_back(comm);
  }
  ::closedir(d);
  return out;
}

class WorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("WORLD_DIR").empty()) GTEST_SKIP() << "runs only inside the test world (tests/e2e/world_run.sh)";
    log_ = logx::Logger::New("", 1 << 20);
    Options o;
    o.CoreDir = env("WORLD_CORE_DIR");
    o.TunName = "utun240";
    o.Log = log_;
    // As the service runs by default: the adapter gets an IPv6 address and
    // carries IPv6, which a dual-stack world's programs use first.
    o.IPv6 = true;
    o.XrayIdentity = std::make_shared<ProcessIdentity>(ProcessIdentity{501, 501});
    opt_ = o;
    build({});
    setSwitches("{}");
  }
  // The engine under test with the given seams (a test that replaces one builds
  // it again before it starts anything).
  void build(EngineSeams seams) {
    if (e_) e_->Shutdown();
    e_ = Engine::NewEngine(opt_, std::move(seams));
    e_->waits.serverKnownDirect = 3s;
    e_->waits.serverNoDirect = 2s;
    e_->waits.serverRetry = 300ms;
    e_->waits.verify = 3s;
    e_->waits.verifyRetry = 300ms;
    e_->waits.adapterUp = 5s;
  }
  void TearDown() override {
    if (!e_) return;
    e_->Shutdown();
    setSwitches("{}");
    writeFile(env("WORLD_SCUTIL_DIR") + "/switches", "");
    EXPECT_TRUE(coreProcesses().empty());
    EXPECT_FALSE(TunUp("utun240"));
  }
  void setSwitches(const std::string& json) {
    auto j = nlohmann::json::parse(json);
    j["journal"] = env("WORLD_SINGBOX_JOURNAL");
    writeFile(env("WORLD_SINGBOX_SWITCHES"), j.dump());
  }
  // The health checks' log lines so far.
  std::vector<std::string> healthLines() {
    std::vector<std::string> out;
    for (const auto& l : log_->Lines())
      if (l.find(": health trigger=") != std::string::npos) out.push_back(l);
    return out;
  }
  ConnectRequest request(const std::string& server, std::vector<std::string> expect) {
    ConnectRequest r;
    r.config = nlohmann::json::parse(readFile(env(server == "de" ? "WORLD_PROFILE_DE" : "WORLD_PROFILE_NL")));
    r.profile = "world " + server;
    r.expect = std::move(expect);
    r.exclusions = {std::vector<std::string>{}, std::vector<std::string>{}};
    return r;
  }
  State settle(Duration limit = 40s) {
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      State s = e_->state();
      if (s.Status == EngineStatus::Connected || s.Status == EngineStatus::Error || s.Status == EngineStatus::Offline) return s;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "not settled: " << toJSON(e_->state()).dump();
    return e_->state();
  }
  void expectFailure(const std::string& code, const std::string& msgPrefix) {
    State s = settle();
    ASSERT_TRUE(s.Error) << toJSON(s).dump();
    EXPECT_EQ(s.Error->Code, code);
    EXPECT_EQ(s.Error->Message.substr(0, msgPrefix.size()), msgPrefix);
  }

  std::shared_ptr<logx::Logger> log_;
  Options opt_;
  std::shared_ptr<Engine> e_;
};

}  // namespace

TEST_F(WorldTest, ConnectsThroughServerDeAndTearsDown) {
  ASSERT_TRUE(e_->connect(request("de", {"de"})));
  State s = settle();
  ASSERT_EQ(s.Status, EngineStatus::Connected) << toJSON(s).dump();
  ASSERT_TRUE(s.Exit);
  // The direct exit shown is the one learnt first, of either family.
  const std::string ownV4 = MaskIP(env("WORLD_CLIENT_IP"));
  const std::string ownV6 = MaskIP(env("WORLD_CLIENT_IP6"));
  EXPECT_EQ(s.Exit->Loc, "DE");
  EXPECT_TRUE(s.Exit->IPMasked == "203.0.x.x" || (!ownV6.empty() && s.Exit->IPMasked == "IPv6")) << s.Exit->IPMasked;
  EXPECT_TRUE(s.Exit->DirectIP == ownV4 || (!ownV6.empty() && s.Exit->DirectIP == ownV6)) << s.Exit->DirectIP;
  EXPECT_EQ(ownV4, "198.51.x.x");
  EXPECT_TRUE(TunUp("utun240"));
  e_->Disconnect();
  EXPECT_EQ(e_->state().Status, EngineStatus::Idle);
}

// The production link watch, counting the waits that an announcement ended.
std::shared_ptr<std::atomic<int>> countAnnouncements(EngineSeams& seams) {
  auto announced = std::make_shared<std::atomic<int>>(0);
  seams.linkWatchStarter = [announced]() -> LinkWait {
    auto wait = startLinkWatch();
    if (!wait) return nullptr;
    return [wait, announced](const Context& ctx, TimePoint until) {
      bool got = wait(ctx, until);
      if (got) ++*announced;
      return got;
    };
  };
  return announced;
}

// The adapter's wait ends at the system's announcement of the interface: with
// the poll's step at an hour, only announcements can move the wait on, and at
// least one wait must have needed one (the adapter program takes longer to make
// its adapter than the engine takes to look for it the first time).
TEST_F(WorldTest, AdapterWaitEndsAtTheInterfacesAnnouncement) {
  EngineSeams seams;
  auto announced = countAnnouncements(seams);
  build(std::move(seams));
  e_->waits.adapterPoll = 1h;
  e_->waits.adapterUp = 1h;
  ASSERT_TRUE(announced);
  ASSERT_TRUE(e_->connect(request("de", {})));
  State s = settle();
  ASSERT_EQ(s.Status, EngineStatus::Connected) << toJSON(s).dump();
  EXPECT_GE(announced->load(), 1);
}

// The blocking adapter's wait ends the same way, and the blocker it gives back
// holds a live adapter until it is stopped.
TEST_F(WorldTest, BlockerAdapterWaitEndsAtTheInterfacesAnnouncement) {
  EngineSeams seams;
  auto announced = countAnnouncements(seams);
  build(std::move(seams));
  e_->waits.adapterPoll = 1h;
  e_->waits.blockerUp = 1h;
  ASSERT_TRUE(announced);
  auto b = e_->seams().blockerStarter({env("WORLD_DE_HOST")}, "1.1.1.1");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_TRUE(TunUp("utun240"));
  EXPECT_GE(announced->load(), 1);
  (*b)->stop();
  EXPECT_FALSE(TunUp("utun240"));
}

TEST_F(WorldTest, SwitchableConnectionHasItsRelay) {
  auto r = request("nl", {});
  r.switchable = true;
  ASSERT_TRUE(e_->connect(r));
  State s = settle();
  ASSERT_EQ(s.Status, EngineStatus::Connected) << toJSON(s).dump();
  EXPECT_EQ(s.Exit->Loc, "NL");
}

TEST_F(WorldTest, ExitInAnotherCountryThanExpected) {
  ASSERT_TRUE(e_->connect(request("de", {"NL"})));
  expectFailure("server_unreachable", "балансер отдал прямой выход — серверы VESK не ответили");
}

TEST_F(WorldTest, ServerDownWithTheDirectExitKnownOrNot) {
  ASSERT_EQ(world("world_server_stop de"), 0);
  ASSERT_TRUE(e_->connect(request("de", {})));
  expectFailure("server_unreachable", "");
  EXPECT_EQ(e_->state().Status, EngineStatus::Error);

  // With the trace endpoint out of the client's reach (over both families) the
  // direct exit is unknown too.
  const std::string trace6 = env("WORLD_TRACE_IP6");
  ASSERT_EQ(std::system(("ip route add prohibit " + env("WORLD_TRACE_IP") + "/32").c_str()), 0);
  if (!trace6.empty()) {
    ASSERT_EQ(std::system(("ip -6 route add prohibit " + trace6 + "/128").c_str()), 0);
  }
  ASSERT_TRUE(e_->connect(request("de", {})));
  expectFailure("no_internet", "нет доступа в интернет");
  EXPECT_EQ(e_->state().Status, EngineStatus::Offline);
  std::system(("ip route del prohibit " + env("WORLD_TRACE_IP") + "/32").c_str());
  if (!trace6.empty()) std::system(("ip -6 route del prohibit " + trace6 + "/128").c_str());
  EXPECT_EQ(world("world_server_start de"), 0);
}

TEST_F(WorldTest, AdapterProgramExitingBeforeItsAdapter) {
  setSwitches(R"({"exit_early":true})");
  ASSERT_TRUE(e_->connect(request("de", {})));
  expectFailure("tun_failed", "не удалось создать сетевой адаптер VESK");
  auto d = e_->Diagnostics();
  ASSERT_FALSE(d.empty());
  EXPECT_EQ(d[0], "— sing-box —");
}

TEST_F(WorldTest, ResolverThatNeverSwitches) {
  writeFile(env("WORLD_SCUTIL_DIR") + "/switches", "refuse-resolver\n");
  ASSERT_TRUE(e_->connect(request("de", {})));
  expectFailure("tun_failed", "DNS: ");
}

TEST_F(WorldTest, AdapterThatLetsTrafficLeaveDirectly) {
  setSwitches(R"({"leak":true})");
  ASSERT_TRUE(e_->connect(request("de", {})));
  expectFailure("verify_failed", "контрольный запрос ушёл мимо туннеля");
  bool category = false;
  for (const auto& l : e_->Diagnostics()) category = category || l == "category=exit_mismatch";
  EXPECT_TRUE(category);
}

// The verification in every mix of the address families the client has and the
// adapter carries: "connected" exactly when the system's own request goes through
// the tunnel, else "verify_failed" (the request came back, from the client's own
// address). The client loses the default route of a family for its rows (an
// IPv6-only client also asks the DNS server over IPv6); the adapter has an IPv6
// address (the fixture's IPv6 is on) unless the adapter program is told to
// ignore it. An IPv6-only client is never "connected": the adapter resolves the
// servers' names through the profile's resolver, an IPv4 address (1.1.1.1 here,
// as profiles usually name it), so once the system resolver points at the
// adapter the core cannot look its server up again and the system's request
// may get no answer at all ("verify_failed", with either message).
TEST_F(WorldTest, VerificationInEveryMixOfAddressFamilies) {
  if (env("WORLD_CLIENT_IP6").empty()) GTEST_SKIP() << "this world has no IPv6";
  struct FamilyRow {
    const char* client;   // "dual-stack", "IPv4-only", "IPv6-only"
    const char* adapter;  // the adapter program's switches
    std::vector<std::string> expect;
    bool connected;
    const char* message = "контрольный запрос ушёл мимо туннеля";  // of the failure; null: either
  };
  const char* both = "{}";
  const char* ipv4 = R"({"ipv4_only":true})";
  const char* nothing = R"({"leak":true})";
  const char* noAnswer = "контрольный запрос не прошёл через туннель";
  const std::vector<FamilyRow> rows = {
      {"dual-stack", both, {}, true},
      {"dual-stack", both, {"DE"}, true},
      {"dual-stack", ipv4, {}, false},  // IPv6 leaves directly
      {"dual-stack", ipv4, {"DE"}, false},
      {"dual-stack", nothing, {}, false},  // learnt over IPv4, out directly over IPv6
      {"dual-stack", nothing, {"DE"}, false},
      {"IPv4-only", both, {}, true},
      {"IPv4-only", both, {"DE"}, true},
      {"IPv4-only", ipv4, {}, true},
      {"IPv4-only", ipv4, {"DE"}, true},
      {"IPv4-only", nothing, {}, false},
      {"IPv4-only", nothing, {"DE"}, false},
      {"IPv6-only", both, {}, false, noAnswer},  // the servers' names cannot be looked up again
      {"IPv6-only", both, {"DE"}, false, noAnswer},
      {"IPv6-only", ipv4, {}, false, nullptr},  // IPv6, all the client has, leaves directly
      {"IPv6-only", ipv4, {"DE"}, false, nullptr},
      {"IPv6-only", nothing, {}, false, nullptr},
      {"IPv6-only", nothing, {"DE"}, false, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.client) + ", adapter " + r.adapter + ", expected " +
                 nlohmann::json(r.expect).dump());
    setSwitches(r.adapter);
    if (std::string(r.client) == "IPv4-only") {
      ASSERT_EQ(std::system("ip -6 route del default"), 0);
    } else if (std::string(r.client) == "IPv6-only") {
      ASSERT_EQ(world("world_client_ipv6_only"), 0);
    }
    ASSERT_TRUE(e_->connect(request("de", r.expect)));
    State s = settle();
    if (r.connected) {
      EXPECT_EQ(s.Status, EngineStatus::Connected) << toJSON(s).dump();
      ASSERT_TRUE(s.Exit);
      EXPECT_EQ(s.Exit->Loc, "DE");
    } else {
      ASSERT_TRUE(s.Error) << toJSON(s).dump();
      EXPECT_EQ(s.Error->Code, "verify_failed");
      if (r.message) {
        EXPECT_EQ(s.Error->Message, r.message);
      } else {
        EXPECT_TRUE(s.Error->Message == noAnswer || s.Error->Message == "контрольный запрос ушёл мимо туннеля")
            << s.Error->Message;
      }
    }
    e_->Disconnect();
    EXPECT_EQ(e_->state().Status, EngineStatus::Idle);
    EXPECT_EQ(world("world_client_online"), 0);
    EXPECT_TRUE(coreProcesses().empty());
  }
}

// The direct exit answers over IPv4 while IPv6 fails (the trace endpoint's IPv6
// address is out of the client's direct reach): the attempt proves the tunnel
// or fails with "verify_failed", never a false "connected".
TEST_F(WorldTest, DirectExitOverOneFamilyOnly) {
  const std::string trace6 = env("WORLD_TRACE_IP6");
  if (trace6.empty()) GTEST_SKIP() << "this world has no IPv6";
  struct OneFamilyRow {
    const char* adapter;
    std::vector<std::string> expect;
    bool connected;
  };
  const std::vector<OneFamilyRow> rows = {
      {"{}", {}, true},
      {"{}", {"DE"}, true},
      {R"({"leak":true})", {}, false},
      {R"({"leak":true})", {"DE"}, false},
  };
  ASSERT_EQ(std::system(("ip -6 route add prohibit " + trace6 + "/128").c_str()), 0);
  struct Unprohibit {
    std::string route;
    ~Unprohibit() { std::system(("ip -6 route del prohibit " + route).c_str()); }
  } restore{trace6 + "/128"};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("adapter ") + r.adapter + ", expected " + nlohmann::json(r.expect).dump());
    setSwitches(r.adapter);
    ASSERT_TRUE(e_->connect(request("de", r.expect)));
    State s = settle();
    if (r.connected) {
      EXPECT_EQ(s.Status, EngineStatus::Connected) << toJSON(s).dump();
    } else {
      ASSERT_TRUE(s.Error) << toJSON(s).dump();
      EXPECT_EQ(s.Error->Code, "verify_failed");
    }
    e_->Disconnect();
    EXPECT_EQ(e_->state().Status, EngineStatus::Idle);
  }
}

namespace {

std::string statusOf(const State& s) { return toJSON(s).value("status", ""); }

// Where an ordinary program's requests leave while the engine says "connected":
// over IPv4 by name through the server, and nothing over IPv6 directly (by name
// and by the trace endpoint's address; reaching nothing is not a leak).
void expectOrdinaryTrafficTunnelled() {
  EXPECT_EQ(exitCountry(worldOut("world_trace_as 502")), "DE");
  EXPECT_NE(exitCountry(worldOut("world_trace6_as 502")), "RU");
  EXPECT_NE(exitCountry(worldOut("world_trace_url_as 502 $WORLD_TRACE_URL6")), "RU");
}

}  // namespace

// Faults of one address family in the dual-stack world: the trace endpoint fails
// over one family (an error status, a reset, no answer) while it answers over
// the other, or the DNS server's AAAA answers lead nowhere (an address the
// router has no route to, or one it drops without a word). Each attempt proves
// the tunnel or fails with its code, never a false "connected": whenever it says
// "connected", an ordinary program's requests leave from the server.
TEST_F(WorldTest, FaultsOfOneAddressFamily) {
  if (env("WORLD_CLIENT_IP6").empty()) GTEST_SKIP() << "this world has no IPv6";
  struct FaultRow {
    const char* fault;  // world helpers that make it
    const char* adapter;
    const char* outcome;  // "connected", or the failure's code
    const char* message;  // of the failure
  };
  const char* both = "{}";
  const char* ipv4 = R"({"ipv4_only":true})";
  const char* nothing = R"({"leak":true})";
  const char* notThrough = "контрольный запрос не прошёл через туннель";
  const char* past = "контрольный запрос ушёл мимо туннеля";
  const std::vector<FaultRow> rows = {
      // The direct exit is learnt over IPv4; through the tunnel the server
      // reaches the endpoint by name over IPv4; directly, the system's own
      // request goes over IPv6 first and gets the failure.
      {"world_trace_fails 6 status:503", both, "connected", ""},
      {"world_trace_fails 6 status:503", ipv4, "verify_failed", notThrough},
      {"world_trace_fails 6 status:503", nothing, "verify_failed", notThrough},
      {"world_trace_fails 6 reset", both, "connected", ""},
      {"world_trace_fails 6 reset", nothing, "verify_failed", notThrough},
      {"world_trace_fails 6 hang", both, "connected", ""},
      {"world_trace_fails 6 hang", nothing, "verify_failed", notThrough},
      // The direct exit is learnt over IPv6 only; the server reaches the
      // endpoint over IPv4, which fails: no server proves anything.
      {"world_trace_fails 4 status:503", both, "server_unreachable", ""},
      {"world_trace_fails 4 reset", nothing, "server_unreachable", ""},
      // AAAA answers that lead nowhere: IPv6 connections fail (at once, or
      // after the client's own wait) and the request goes over IPv4.
      {"world_dns_aaaa $WORLD_NOWHERE_IP6", both, "connected", ""},
      {"world_dns_aaaa $WORLD_NOWHERE_IP6", nothing, "verify_failed", past},
      {"world_dns_aaaa $WORLD_SILENT_IP6", both, "connected", ""},
      {"world_dns_aaaa $WORLD_SILENT_IP6", nothing, "verify_failed", past},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.fault) + ", adapter " + r.adapter);
    setSwitches(r.adapter);
    ASSERT_EQ(world(r.fault), 0);
    ASSERT_TRUE(e_->connect(request("de", {})));
    State s = settle(60s);
    if (std::string(r.outcome) == "connected") {
      EXPECT_EQ(statusOf(s), "connected") << toJSON(s).dump();
      ASSERT_TRUE(s.Exit);
      EXPECT_EQ(s.Exit->Loc, "DE");
      expectOrdinaryTrafficTunnelled();
    } else {
      EXPECT_NE(statusOf(s), "connected");
      ASSERT_TRUE(s.Error) << toJSON(s).dump();
      EXPECT_EQ(s.Error->Code, r.outcome);
      EXPECT_NE(s.Error->Message.find(r.message), std::string::npos) << s.Error->Message;
    }
    e_->Disconnect();
    EXPECT_EQ(statusOf(e_->state()), "idle");
    EXPECT_EQ(world("world_trace_fails && world_dns_aaaa"), 0);
    EXPECT_TRUE(coreProcesses().empty());
  }
}

// An IPv6 default route that comes and goes while the attempt runs, and then
// stays: the attempt may be proven or fail, but never says "connected" falsely.
// An adapter that carries both families, once proven, carries both and passes
// its next check; one that carries nothing is never proven; one that carries
// IPv4 only may be proven while IPv6 has no route, and then the network's change
// brings a check at once that sees IPv6 leave directly, so it does not stay
// "connected".
TEST_F(WorldTest, IPv6DefaultRouteThatComesAndGoes) {
  if (env("WORLD_CLIENT_IP6").empty()) GTEST_SKIP() << "this world has no IPv6";
  struct FlapRow {
    const char* adapter;
    bool mayConnect;
    bool staysConnected;  // once the route stays
  };
  const std::vector<FlapRow> rows = {
      {"{}", true, true},
      {R"({"leak":true})", false, false},
      {R"({"ipv4_only":true})", true, false},
  };
  const std::string gw6 = "2001:db8:c::1";
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string("adapter ") + r.adapter);
    setSwitches(r.adapter);
    std::atomic<int> flips{0};
    std::jthread flapper([&](std::stop_token stop) {
      for (bool present = true; !stop.stop_requested(); present = !present) {
        std::system(present ? "ip -6 route del default 2>/dev/null"
                            : ("ip -6 route replace default via " + gw6 + " dev en0").c_str());
        ++flips;
        std::this_thread::sleep_for(150ms);
      }
    });
    ASSERT_TRUE(e_->connect(request("de", {})));
    State s = settle(60s);
    flapper.request_stop();
    flapper.join();
    ASSERT_EQ(world("world_client_online"), 0);
    EXPECT_GE(flips.load(), 2);
    if (statusOf(s) != "connected") {
      ASSERT_TRUE(s.Error) << toJSON(s).dump();
      if (!r.mayConnect) {
        EXPECT_EQ(s.Error->Code, "verify_failed");
      }
    } else {
      EXPECT_TRUE(r.mayConnect) << toJSON(s).dump();
      if (r.staysConnected) {
        // The route is back: both families of an ordinary program go through
        // the server, and a check passes.
        expectOrdinaryTrafficTunnelled();
        const size_t before = healthLines().size();
        e_->Recheck();
        bool checked = false;
        for (auto end = SteadyClock::now() + 20s; SteadyClock::now() < end && !checked;) {
          checked = healthLines().size() > before;
          std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(checked);
        EXPECT_NE(healthLines().back().find("valid=true"), std::string::npos) << healthLines().back();
        EXPECT_EQ(statusOf(e_->state()), "connected") << toJSON(e_->state()).dump();
      } else {
        // Proven while IPv6 had no route; with the route back a check sees the
        // system's IPv6 leave directly.
        bool left = false;
        for (auto end = SteadyClock::now() + 30s; SteadyClock::now() < end && !left;) {
          left = statusOf(e_->state()) != "connected";
          std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(left) << toJSON(e_->state()).dump();
      }
    }
    e_->Disconnect();
    EXPECT_EQ(statusOf(e_->state()), "idle");
    EXPECT_TRUE(coreProcesses().empty());
  }
}
