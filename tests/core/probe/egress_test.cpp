/*
 * Checks how the outgoing interface for Xray is picked from a routing dump and written into its
 * configuration. alignedDarwinRoutes checks and parses the dump, physicalDefaults keeps the
 * default routes on physical interfaces, and physicalEgress picks one of them, asking scutil for
 * the order when all are scoped. bindXrayEgress puts the name into the outbounds;
 * prepareXrayEgress runs the whole path and returns the configuration unchanged when it fails.
 * FakeMachine feeds these steps through EgressEnv, while two tests use real processes or a real
 * network namespace.
 */
#include "core/probe/egress.h"

#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <nlohmann/json.hpp>

#include "core/proc/netns.h"
#include "support/scratch_dir.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using platform::Interface;
using platform::RouteAddr;
using platform::RouteMessage;
namespace rt = platform::rt;
using nlohmann::json;

// Builds a route that is a default one unless dst or mask say otherwise. A nullopt address leaves
// its slot empty, which means the message does not carry it.
RouteMessage route(uint16_t index, uint32_t flags, std::optional<RouteAddr> dst,
                   std::optional<RouteAddr> mask = RouteAddr::inet4(0, 0, 0, 0)) {
  RouteMessage m;
  m.index = index;
  m.flags = flags;
  // The slots are addressed by the rt constants, so the vector needs its full size before any of
  // them is set.
  m.addrs.assign(rt::kMaxAddrs, std::nullopt);
  m.addrs[rt::kDst] = dst;
  m.addrs[rt::kGatewayAddr] = RouteAddr::inet4(192, 168, 1, 1);
  m.addrs[rt::kNetmask] = mask;
  return m;
}

// Holds no kIfScope: a route with these flags is unscoped, and tests add that flag to make it
// scoped.
constexpr uint32_t kDefault = rt::kUp | rt::kGateway | rt::kStatic;
const RouteAddr kAny = RouteAddr::inet4(0, 0, 0, 0);

// Keeps the order of the routes, which matters because the first candidate in the table is the
// fallback choice.
std::string dumpOf(const std::vector<RouteMessage>& ms) {
  std::string d;
  for (const auto& m : ms) d += platform::encodeRouteMessage(m);
  return d;
}

// A machine with the usual interfaces: lo0 1, en0 4, en1 5, utun200 9 (the
// tunnel), ipsec0 10, en2 11 (down), tap0 12, tun0 13, lo1 14, bridge0 15.
struct FakeMachine {
  // lo1, tap0 and tun0 carry the same flags as en0, so only their names can rule them out.
  // Changing those flags would make the prefix cases pass for another reason.
  std::map<unsigned, Interface> ifs = {
      {1, {"lo0", 1, true, true, true, false}},      {4, {"en0", 4, true, true, false, false}},
      {5, {"en1", 5, true, true, false, false}},     {9, {"utun200", 9, true, true, false, true}},
      {10, {"ipsec0", 10, true, true, false, true}}, {11, {"en2", 11, false, false, false, false}},
      {12, {"tap0", 12, true, true, false, false}},  {13, {"tun0", 13, true, true, false, false}},
      {14, {"lo1", 14, true, true, false, false}},   {15, {"bridge0", 15, true, true, false, true}},
  };
  std::string dump;
  std::string toolOut;
  std::optional<Error> toolErr;
  int toolRuns = 0;
  std::vector<std::string> toolArgs;
  Duration toolLimit{0};

  // The hooks read the fields through this when called. A test may therefore change dump or
  // toolOut after taking the environment, and the machine must outlive it.
  EgressEnv env() {
    EgressEnv e;
    e.routeDump = [this]() -> Result<std::string> { return dump; };
    e.interfaceByIndex = [this](unsigned i) -> std::optional<Interface> {
      auto it = ifs.find(i);
      if (it == ifs.end()) return std::nullopt;
      return it->second;
    };
    e.runTool = [this](const Context&, const platform::ToolRequest& r) -> Result<platform::ToolResult> {
      // Counted before the error is returned, so failed runs are included in toolRuns.
      ++toolRuns;
      toolArgs = r.args;
      toolLimit = r.limit;
      if (toolErr) return fail(*toolErr);
      platform::ToolResult res;
      res.status.code = 0;
      res.out = toolOut;
      return res;
    };
    // Not executed by the fake runTool above; it matters only once a test installs the real
    // runner.
    e.scutil = "/usr/sbin/scutil";
    return e;
  }
};

// The last line puts en1 before en0, the reverse of the table order used in the tests, so a result
// of en1 proves that this list was followed. utun200 comes first but is never a candidate.
const char* kNWI = R"(Network information

IPv4 network interface information
     en1 : flags      : 0x5 (IPv4,DNS)
           address    : 192.168.7.20
           reach      : 0x00000002 (Reachable)
     en0 : flags      : 0x5 (IPv4,DNS)
           address    : 192.168.1.20
           reach      : 0x00000002 (Reachable)

   REACH : flags 0x00000002 (Reachable)

IPv6 network interface information
   No IPv6 states found

   REACH : flags 0x00000000 (Not Reachable)

Network interfaces: utun200 en1 en0
)";

TEST(PhysicalEgress, UnscopedDefaultWinsWithoutAskingTheTool) {
  FakeMachine m;
  m.dump = dumpOf({route(9, kDefault | rt::kIfScope, kAny), route(4, kDefault, kAny),
                   route(5, kDefault | rt::kIfScope, kAny)});
  auto name = physicalEgress(Context::background(), m.env());
  ASSERT_TRUE(name) << name.error().message();
  // en0 is the only unscoped physical route. It wins although a scoped tunnel route stands before
  // it and a scoped en1 after it.
  EXPECT_EQ(*name, "en0");
  EXPECT_EQ(m.toolRuns, 0);
}

TEST(PhysicalEgress, AllScopedFollowsTheSystemServiceOrder) {
  FakeMachine m;
  // The tunnel holds the primary default route; both physical ones are scoped.
  m.dump = dumpOf({route(9, kDefault, kAny), route(4, kDefault | rt::kIfScope, kAny),
                   route(5, kDefault | rt::kIfScope, kAny)});
  m.toolOut = kNWI;
  auto name = physicalEgress(Context::background(), m.env());
  ASSERT_TRUE(name);
  // Table order would give en0; the tool's list skips utun200 and reaches en1 first.
  EXPECT_EQ(*name, "en1");
  EXPECT_EQ(m.toolRuns, 1);
  EXPECT_THAT(m.toolArgs, ::testing::ElementsAre("--nwi"));
  EXPECT_EQ(m.toolLimit, 700ms);

  // The tool failing or naming nothing known: the first scoped candidate.
  m.toolErr = Error::fromErrno(ENOENT, "fork/exec /usr/sbin/scutil");
  EXPECT_EQ(physicalEgress(Context::background(), m.env()).value_or("?"), "en0");
  // In the fake an error takes precedence over toolOut, so it has to be cleared before the next
  // output can be seen.
  m.toolErr.reset();
  // en7 has no route and utun200 is no physical candidate, so no name matches and the first
  // candidate is used.
  m.toolOut = "Network interfaces: en7 utun200\n";
  EXPECT_EQ(physicalEgress(Context::background(), m.env()).value_or("?"), "en0");
}

TEST(PhysicalEgress, RealToolRunnerMissingOrSlowFallsBackToTheFirstCandidate) {
  vesk::testing::ScratchDir dir{vesk::testing::kSharedScratch};
  FakeMachine m;
  m.dump = dumpOf({route(9, kDefault, kAny), route(4, kDefault | rt::kIfScope, kAny),
                   route(5, kDefault | rt::kIfScope, kAny)});
  EgressEnv env = m.env();
  // From here real processes are started; routes and interfaces still come from the fake machine.
  env.runTool = platform::systemToolRunner();

  // A fake tool that answers like the real one when asked for --nwi.
  std::string out = dir.write("nwi.txt", kNWI);
  // Any other arguments end the script with 64 and no output, which would give en0. The en1 below
  // therefore also confirms how the tool is called.
  env.scutil = dir.script("scutil", "[ \"$*\" = --nwi ] || exit 64\nexec cat " + out);
  EXPECT_EQ(physicalEgress(Context::background(), env).value_or("?"), "en1");

  env.scutil = dir.file("missing-scutil");
  EXPECT_EQ(physicalEgress(Context::background(), env).value_or("?"), "en0");

  std::string pidFile = dir.file("slow.pid");
  // The process ID is written before the sleep, so it is there even when the script is killed. The
  // list after the sleep would give en1 if the caller waited for it.
  env.scutil = dir.script("scutil", "echo $$ > " + pidFile + "\nsleep 5\ncat " + out);
  TimePoint t0 = SteadyClock::now();
  EXPECT_EQ(physicalEgress(Context::background(), env).value_or("?"), "en0");
  auto took = SteadyClock::now() - t0;
  EXPECT_GE(took, 700ms);
  // Well below the 5 s sleep, so the call ended at the tool's time limit and not with the script.
  EXPECT_LT(took, 3s);
  std::ifstream in(pidFile);
  pid_t pid = 0;
  in >> pid;
  // pid stays 0 if the file is missing, and kill(0, 0) would then ask about the test's own process
  // group and succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 only tests whether the process exists. On Linux an ended child that was not waited
  // for still counts, so it must have been reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the slow tool was left running";
}

TEST(PhysicalEgress, CandidateRules) {
  struct Case {
    const char* name;
    RouteMessage r;
    bool candidate;
  };
  const std::vector<Case> cases = {
      {"plain default", route(4, kDefault, kAny), true},
      {"not up", route(4, rt::kGateway, kAny), false},
      {"no gateway flag", route(4, rt::kUp, kAny), false},
      {"host route", route(4, kDefault | rt::kHost, kAny), false},
      {"not a default destination", route(4, kDefault, RouteAddr::inet4(10, 0, 0, 0)), false},
      {"IPv6 default", route(4, kDefault, RouteAddr::inet6({}), RouteAddr::inet6({})), false},
      {"no destination", route(4, kDefault, std::nullopt), false},
      {"half-space netmask", route(4, kDefault, kAny, RouteAddr::inet4(128, 0, 0, 0)), false},
      {"absent netmask passes", route(4, kDefault, kAny, std::nullopt), true},
      {"non-IPv4 netmask passes", route(4, kDefault, kAny, RouteAddr::inet6({})), true},
      {"unknown interface", route(77, kDefault, kAny), false},
      {"interface down", route(11, kDefault, kAny), false},
      {"loopback", route(1, kDefault, kAny), false},
      {"point-to-point", route(15, kDefault, kAny), false},
      {"utun", route(9, kDefault, kAny), false},
      {"ipsec", route(10, kDefault, kAny), false},
      {"tap prefix", route(12, kDefault, kAny), false},
      {"tun prefix", route(13, kDefault, kAny), false},
      {"lo prefix", route(14, kDefault, kAny), false},
  };
  FakeMachine m;
  for (const auto& c : cases) {
    // Each route is encoded and parsed again, so the rules are applied to what a dump would
    // deliver, absent addresses included.
    auto parsed = alignedDarwinRoutes(platform::encodeRouteMessage(c.r));
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error().message();
    auto cands = physicalDefaults(*parsed, m.env());
    EXPECT_EQ(cands.size(), c.candidate ? 1u : 0u) << c.name;
  }
}

TEST(PhysicalEgress, OnlyVirtualDefaultsLeaveTheConfigurationUnbound) {
  FakeMachine m;
  m.dump = dumpOf({route(9, kDefault, kAny), route(10, kDefault | rt::kIfScope, kAny),
                   route(1, kDefault | rt::kIfScope, kAny), route(4, rt::kUp, RouteAddr::inet4(10, 0, 0, 0),
                                                                  RouteAddr::inet4(255, 0, 0, 0))});
  auto name = physicalEgress(Context::background(), m.env());
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "no physical default route");

  std::vector<std::string> logged;
  std::string config = R"({"outbounds":[{"protocol":"vless"}]})";
  std::string got = prepareXrayEgress(Context::background(), config, m.env(),
                                      [&](const std::string& s) { logged.push_back(s); });
  // Compared as text and not as parsed JSON: the fallback must return the same bytes, with no
  // reformatting.
  EXPECT_EQ(got, config);
  EXPECT_THAT(logged, ::testing::ElementsAre("исходящий интерфейс Xray: использован прежний обход процесса"));
}

TEST(PhysicalEgress, PrepareBindsAndLogsOrKeepsTheConfigurationSilently) {
  FakeMachine m;
  m.dump = dumpOf({route(4, kDefault, kAny)});
  std::vector<std::string> logged;
  auto log = [&](const std::string& s) { logged.push_back(s); };
  std::string got = prepareXrayEgress(Context::background(),
                                      R"({"outbounds":[{"protocol":"vless"},{"protocol":"dns"}]})", m.env(), log);
  EXPECT_EQ(json::parse(got)["outbounds"][0]["streamSettings"]["sockopt"]["interface"], "en0");
  EXPECT_THAT(logged, ::testing::ElementsAre("исходящие сокеты Xray привязаны к интерфейсу en0"));

  // Drops the line from the successful run, so the check below sees only what the second call
  // logs.
  logged.clear();
  std::string noOutbounds = R"({"inbounds":[]})";
  // The interface is found but there is no outbounds array to bind, so the input comes back
  // unchanged. Unlike a missing route, this case logs nothing.
  EXPECT_EQ(prepareXrayEgress(Context::background(), noOutbounds, m.env(), log), noOutbounds);
  EXPECT_TRUE(logged.empty());
}

TEST(RouteDump, RecordBoundariesAreCheckedBeforeParsing) {
  std::string good = dumpOf({route(4, kDefault, kAny)});
  struct Case {
    const char* name;
    std::string dump;
    std::string want;  // empty: accepted
  };
  // The record length sits in the first two bytes, low byte first: 40 becomes 0x28 0x00. Byte 2 is
  // the version, which the callers set themselves.
  auto withLen = [](std::string rec, uint16_t len) {
    rec[0] = char(len & 0xff);
    rec[1] = char(len >> 8);
    return rec;
  };
  // The stated and the real length agree at 40, so the boundary check passes and the refusal comes
  // from the size that version 5 requires.
  std::string shortV5 = withLen(std::string(40, '\0'), 40);
  shortV5[2] = 5;
  // A well-formed record of another version, far too short for a route header. It must be stepped
  // over by its length so that the good route after it is still read.
  std::string otherVersion = withLen(std::string(12, '\0'), 12);
  otherVersion[2] = 4;
  // Four of the five bad dumps start with a good record. One bad record further on makes the whole
  // dump fail, and the routes before it are not returned.
  const std::vector<Case> cases = {
      {"empty dump", "", ""},
      {"one route", good, ""},
      {"two routes", good + good, ""},
      {"last record claims more than remains", good + withLen(good, uint16_t(good.size() + 8)),
       "invalid route record length"},
      {"last record cut short", good + good.substr(0, good.size() - 4), "invalid route record length"},
      {"record length below 4", good + withLen(std::string(8, '\0'), 2), "invalid route record length"},
      {"three bytes left", good + std::string(3, '\x10'), "truncated route header"},
      {"version 5 shorter than its header", shortV5, "truncated route message"},
      {"other versions are skipped whole", otherVersion + good, ""},
  };
  for (const auto& c : cases) {
    auto r = alignedDarwinRoutes(c.dump);
    // An empty want marks a dump that must be accepted, even if it holds no routes.
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want) << c.name;
    }
  }
  // Addresses that overrun their record are caught by the parser itself.
  std::string bad = good;
  // The record's own length is left correct, so the boundary check lets it through and only the
  // address inside is wrong.
  bad[rt::kHeaderLen] = char(200);  // destination sockaddr claims 200 bytes
  auto r = alignedDarwinRoutes(bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "route message too short");
}

TEST(RouteDump, ParsesTheKernelShortNetmaskForm) {
  // A default route as macOS writes it: a zero-length netmask sockaddr.
  std::string rec(rt::kHeaderLen, '\0');
  rec[2] = 5;
  rec[3] = 4;
  rec[4] = 4;  // interface index
  rec[8] = char(kDefault);
  rec[12] = 0x7;  // dst, gateway, netmask
  // A BSD socket address starts with its length and family, here 16 and 2 for IPv4, and holds the
  // address in bytes 4 to 7. All zero there means 0.0.0.0.
  std::string dst(16, '\0');
  dst[0] = 16;
  dst[1] = 2;
  std::string gw = dst;
  // Byte 6 keeps its zero, which makes the gateway 192.168.0.1.
  gw[4] = char(192);
  gw[5] = char(168);
  gw[7] = 1;
  // Although its length is 0, the address still takes up four bytes in the record.
  std::string mask(4, '\0');  // length 0: the empty (all-zero) netmask
  rec += dst + gw + mask;
  // Set last, when the size is known: the header plus 16 + 16 + 4 bytes. Only the low length byte
  // is written, so the record has to stay under 256 bytes.
  rec[0] = char(rec.size());
  auto r = alignedDarwinRoutes(rec);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  const auto& m = (*r)[0];
  EXPECT_EQ(m.index, 4);
  ASSERT_TRUE(m.addrs[rt::kNetmask]);
  EXPECT_TRUE(m.addrs[rt::kNetmask]->isZero4());
  EXPECT_EQ(m.addrs[rt::kGatewayAddr]->str(), "192.168.0.1");
  FakeMachine fm;
  // Index 4 is en0 in the fake machine, and the second field is false because the record has no
  // scope flag.
  EXPECT_EQ(physicalDefaults(*r, fm.env()), (std::vector<physicalDefault>{{"en0", false}}));
}

TEST(PreferredPhysicalDefault, FirstListedCandidateInLineOrder) {
  std::vector<physicalDefault> c = {{"en0", true}, {"en1", true}};
  EXPECT_EQ(preferredPhysicalDefault(c, kNWI), "en1");
  // Leading spaces, repeated spaces and tabs around the names make no difference.
  EXPECT_EQ(preferredPhysicalDefault(c, "  Network interfaces:   en0\ten1  \n"), "en0");
  // A matching line without a candidate does not end the search; en5 is unknown, so the next line
  // decides.
  EXPECT_EQ(preferredPhysicalDefault(c, "Network interfaces: en5\nNetwork interfaces: en1 en0\n"), "en1");
  EXPECT_EQ(preferredPhysicalDefault(c, "network interfaces: en1\n"), "");
  // Names must match whole and in the same case: EN1 is not en1, and en10 is not taken for it. The
  // empty result means no preference.
  EXPECT_EQ(preferredPhysicalDefault(c, "Network interfaces: EN1 en10\n"), "");
  EXPECT_EQ(preferredPhysicalDefault(c, ""), "");
}

TEST(BindXrayEgress, ProxyOutboundsGetTheInterface) {
  std::string config = R"({"log":{"loglevel":"warning"},"outbounds":[
    {"tag":"direct","protocol":"freedom"},
    {"tag":"proxy","protocol":"vless","streamSettings":{"network":"tcp","sockopt":{"mark":255,"interface":"old"}}},
    {"tag":"block","protocol":"blackhole"},
    {"tag":"dns-out","protocol":"dns"},
    {"tag":"odd","protocol":"trojan","streamSettings":"tcp"},
    {"tag":"odd2","protocol":"vmess","streamSettings":{"sockopt":[1]}},
    "not an object", 7]})";
  // Covers an outbound without settings, one with an older interface, and settings of the wrong
  // type. blackhole and dns must stay untouched.
  auto out = bindXrayEgress(config, "en1");
  ASSERT_TRUE(out) << out.error().message();
  json j = json::parse(*out);
  auto& ob = j["outbounds"];
  EXPECT_EQ(ob[0]["streamSettings"], json::parse(R"({"sockopt":{"interface":"en1"}})"));
  // Only the interface is replaced; mark and network have to survive.
  EXPECT_EQ(ob[1]["streamSettings"],
            json::parse(R"({"network":"tcp","sockopt":{"mark":255,"interface":"en1"}})"));
  EXPECT_FALSE(ob[2].contains("streamSettings"));
  EXPECT_FALSE(ob[3].contains("streamSettings"));
  // A streamSettings or sockopt value that is not an object cannot take the key, so a new object
  // replaces it.
  EXPECT_EQ(ob[4]["streamSettings"], json::parse(R"({"sockopt":{"interface":"en1"}})"));
  EXPECT_EQ(ob[5]["streamSettings"], json::parse(R"({"sockopt":{"interface":"en1"}})"));
  // Entries that are not objects are kept in place, so the positions of the outbounds do not
  // shift.
  EXPECT_EQ(ob[6], "not an object");
  EXPECT_EQ(ob[7], 7);
  EXPECT_EQ(j["log"], json::parse(R"({"loglevel":"warning"})"));
}

// An outbounds value that is not an array is reported like an absent one, while broken JSON and a
// wrong top-level type have texts of their own.
TEST(BindXrayEgress, Refusals) {
  struct Case {
    std::string config, iface, want;
  } cases[] = {
      {R"({"outbounds":[]})", "", "empty egress interface"},
      {R"({"inbounds":[]})", "en0", "missing outbounds"},
      {R"({"outbounds":{"protocol":"freedom"}})", "en0", "missing outbounds"},
      {R"({"outbounds":)", "en0", "invalid configuration JSON"},
      {R"([1,2])", "en0", "configuration is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto out = bindXrayEgress(c.config, c.iface);
    ASSERT_FALSE(out) << c.config;
    EXPECT_EQ(out.error().message(), c.want);
  }
}

TEST(LinuxRouteDump, FindsTheDefaultInterfaceOfANamespace) {
  // The adapters and routes below exist only in this namespace, so the host's routing is not
  // touched. Creating it needs root.
  vesk::testing::NamedNetns ns("vesk-proc-egress");
  ASSERT_TRUE(ns.ok()) << "needs root for ip netns";
  // Two Ethernet-like adapters with default routes and a tunnel holding the
  // primary one, as on a Mac with the VPN up.
  for (const char* cmd : {"tuntap add en0 mode tap", "tuntap add en1 mode tap", "tuntap add utun200 mode tun",
                          "addr add 10.9.0.2/24 dev en0", "addr add 10.8.0.2/24 dev en1",
                          "addr add 172.19.0.1/30 dev utun200", "link set en0 up", "link set en1 up",
                          "link set utun200 up", "route add default via 10.9.0.1 dev en0 metric 100",
                          "route add default via 10.8.0.1 dev en1 metric 200",
                          "route add default dev utun200 metric 50"})
    ASSERT_EQ(ns.ip(cmd), 0) << cmd;

  // Carries the results out of the namespace. The lambda returns a value, so it cannot use ASSERT
  // macros and passes errors on as text.
  struct Seen {
    std::string name;
    std::vector<physicalDefault> cands;
    std::string err;
  };
  auto seen = ns.inside([] {
    Seen s;
    EgressEnv env = EgressEnv::system();
    auto dump = env.routeDump();
    if (!dump) {
      s.err = dump.error().message();
      return s;
    }
    auto routes = alignedDarwinRoutes(*dump);
    if (!routes) {
      s.err = routes.error().message();
      return s;
    }
    s.cands = physicalDefaults(*routes, env);
    auto name = physicalEgress(Context::background(), env);
    s.name = name ? *name : "error: " + name.error().message();
    return s;
  });
  ASSERT_EQ(seen.err, "");
  // Both physical defaults are scoped behind the tunnel; scutil does not exist
  // here, so the first one in table order is taken.
  EXPECT_EQ(seen.cands, (std::vector<physicalDefault>{{"en0", true}, {"en1", true}}));
  // utun200 has the lowest metric, 50, and so holds the primary route. en0 with 100 stands before
  // en1 with 200.
  EXPECT_EQ(seen.name, "en0");

  // Without the tunnel en0 holds the primary route.
  ASSERT_EQ(ns.ip("link del utun200"), 0);
  auto primary = ns.inside([] {
    auto name = physicalEgress(Context::background(), EgressEnv::system());
    // The prefix keeps a failure from being mistaken for an interface name in the comparisons.
    return name ? *name : "error: " + name.error().message();
  });
  EXPECT_EQ(primary, "en0");
  // Leaves en1 as the only default route, although en0 is still up with its address.
  ASSERT_EQ(ns.ip("route del default dev en0"), 0);
  auto second = ns.inside([] {
    auto name = physicalEgress(Context::background(), EgressEnv::system());
    return name ? *name : "error: " + name.error().message();
  });
  EXPECT_EQ(second, "en1");
  // Now both interfaces are up without a default route, which must be reported as an error and not
  // answered with one of them.
  ASSERT_EQ(ns.ip("route del default dev en1"), 0);
  auto none = ns.inside([] {
    auto name = physicalEgress(Context::background(), EgressEnv::system());
    return name ? *name : "error: " + name.error().message();
  });
  EXPECT_EQ(none, "error: no physical default route");
}

}  // namespace
}  // namespace vesk::core
