// The health diagnostics: the counter rows taken from netstat's output, the
// category of a failed probe, the lines written on the first failure of an
// episode, and the netstat stand-in's real counters read through the tool seam.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>

#include "common/format.h"
#include "core/engine.h"
#include "core/proc/netns.h"
#include "core/proc/proc.h"
#include "core/run/health.h"
#include "core/session/session.h"
#include "engine_fakes.h"
#include "platform/neterr.h"

namespace {

// Returns the tail of each log line from the first place `part` occurs, so whatever the logger
// puts in front drops out and a test can compare the rest exactly. Lines keep the log's order, and
// one line gives at most one entry.
std::vector<std::string> linesWith(const std::shared_ptr<logx::Logger>& log, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& l : log->Lines()) {
    auto at = l.find(part);
    if (at != std::string::npos) out.push_back(l.substr(at));
  }
  return out;
}

// The two link rows differ in length: the adapter's has no Address field (11 fields), en0's has
// one (12). The eight counters are therefore found by counting from the end of the row. The rows
// per address have "-" in some counter columns, which rules them out.
const char* kMacOutput =
    "Name  Mtu   Network       Address            Ipkts Ierrs     Ibytes    Opkts Oerrs     Obytes  Coll Drop\n"
    "VESK  1500  <Link#21>                         1204     0     183221     1130     0     901234     0   0\n"
    "VESK  1500  172.19.0.1/30 172.19.0.1          1204     -     183221     1130     -     901234     -   -\n"
    "VESK  1500  fdfe:dcba:98 fdfe:dcba:9876::1    1204     -     183221     1130     -     901234     -   -\n"
    "en0   1500  <Link#6>    3c:22:fb:01:02:03    99999     0   88888888    77777     0    6666666     0   0\n";

}  // namespace

// A row counts when its first field equals the adapter's name exactly, it has at least ten fields,
// and its last eight are plain digits. A row that fails any of these is left out without an error.
TEST(HealthDiag, SafeTunCounterLines) {
  struct CounterCase {
    const char* name;
    std::string output;
    std::string tun;
    std::vector<std::string> want;
  };
  // The last eight fields of the VESK link row in column order: 1204 0 183221 for input, 1130 0
  // 901234 for output, then collisions and drops.
  const std::string row0 =
      "in_packets=1204 in_errors=0 in_bytes=183221 out_packets=1130 out_errors=0 out_bytes=901234 collisions=0 drops=0";
  // The limits are traced by hand: "VESK 1500 1 2 3 4 5 6 7 8" has ten fields, and the last eight
  // become the counters. With nine fields the last eight are still numbers, but the row is
  // refused. "-8" and "+6" fail because a sign is not a digit, and the header fails for "Name"
  // because Ipkts and the rest are words.
  const std::vector<CounterCase> cases = {
      {"macOS output: only the link row of the adapter", kMacOutput, "VESK", {row0}},
      {"another interface's rows", kMacOutput, "en0",
       {"in_packets=99999 in_errors=0 in_bytes=88888888 out_packets=77777 out_errors=0 out_bytes=6666666 "
        "collisions=0 drops=0"}},
      {"a name that only starts the same", kMacOutput, "VES", {}},
      {"exactly ten fields", "VESK 1500 1 2 3 4 5 6 7 8", "VESK",
       {"in_packets=1 in_errors=2 in_bytes=3 out_packets=4 out_errors=5 out_bytes=6 collisions=7 drops=8"}},
      {"nine fields", "VESK 1 2 3 4 5 6 7 8", "VESK", {}},
      {"a counter that is not a number", "VESK 1500 <Link#1> 1 2 3 4 5 6 7 -8", "VESK", {}},
      {"a counter with a sign", "VESK 1500 <Link#1> 1 2 3 4 5 +6 7 8", "VESK", {}},
      {"tabs and carriage returns", "VESK\t1500\t<Link#1>\t1\t2\t3\t4\t5\t6\t7\t8\r\n", "VESK",
       {"in_packets=1 in_errors=2 in_bytes=3 out_packets=4 out_errors=5 out_bytes=6 collisions=7 drops=8"}},
      {"no trailing newline, no output", "", "VESK", {}},
      {"the header only", "Name Mtu Network Address Ipkts Ierrs Ibytes Opkts Oerrs Obytes Coll Drop", "Name", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(safeTunCounterLines(c.output, c.tun), c.want);
  }
}

TEST(HealthDiag, SystemHealthCategory) {
  // Takes the error by value and returns it by value, so each row of the table owns its tagged
  // error.
  auto tagged = [](Error e, std::string_view tag) { return e.setTag(std::string(tag)); };
  struct CategoryCase {
    const char* name;
    std::optional<Error> err;
    std::string want;
  };
  // Carries both signs at once: its kind is a timeout, its tag names the dial step. The table
  // expects "connect", so the tag has to be looked at before the kind; the untagged timeout
  // further down gives "timeout".
  const Error dialTimeout =
      Error::timeout("i/o timeout").wrap("dial tcp 192.0.2.1:443: i/o timeout").setTag(std::string(neterr::kOpDial));
  // No error at all still has a category, because the request can succeed and yet come out at the
  // wrong exit. A socks tag has no category of its own and ends in "network", like the untagged
  // EOF. The last row shows that wrapping with %w keeps the kind of the inner error.
  const std::vector<CategoryCase> cases = {
      {"no error", std::nullopt, "exit_mismatch"},
      {"name resolution", Error("lookup example.test: no such host", ErrKind::Resolve), "dns"},
      {"unknown authority", tagged(Error("x509: unknown authority", ErrKind::TLS), neterr::kTLSUnknownAuthority),
       "tls"},
      {"host name", tagged(Error("tls: host name mismatch", ErrKind::TLS), neterr::kTLSHostname), "tls"},
      {"invalid certificate", tagged(Error("x509: invalid", ErrKind::TLS), neterr::kTLSCertificate), "tls"},
      {"record header", tagged(Error("tls: first record", ErrKind::TLS), neterr::kTLSRecordHeader), "tls"},
      {"cancellation", Error::canceled(), "canceled"},
      {"dial, even when it timed out", dialTimeout, "connect"},
      {"read", tagged(Error::fromErrno(ECONNRESET, "read"), neterr::kOpRead), "read"},
      {"write", tagged(Error::fromErrno(EPIPE, "write"), neterr::kOpWrite), "write"},
      {"deadline", Error::timeout("context deadline exceeded"), "timeout"},
      {"socks exchange", tagged(Error("socks connect: general failure"), neterr::kOpSocks), "network"},
      {"anything else", Error("EOF", ErrKind::Eof), "network"},
      {"wrapped", errorf("probe: %w", Error("lookup x: no such host", ErrKind::Resolve)), "dns"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemHealthCategory(c.err), c.want);
  }
}

namespace {

// An engine whose diagnostics run against fake tools and a fake path probe.
struct DiagFixture {
  std::shared_ptr<logx::Logger> log = logx::Logger::New("", 1 << 20);
  std::shared_ptr<Engine> e;
  std::shared_ptr<session> s = std::make_shared<session>();
  // Guards `tools` and `probes`, which the seams fill from whichever thread the diagnostics call
  // them on. The tests read both only after the diagnostics have returned.
  std::mutex mu;
  std::vector<platform::ToolRequest> tools;
  // What the fake ps prints: CPU percent, resident size and state, with the padding and newline a
  // parser must cope with. It is read on each call, so a test can change it after construction.
  std::string psOut = "  1.5  2048 S\n";
  std::vector<std::pair<int, std::string>> probes;

  DiagFixture() {
    Options o;
    o.Log = log;
    EngineSeams seams;
    seams.netWatchStarter = noNetWatch;
    e = Engine::NewEngine(o, std::move(seams));
    // The gap between the two counter samples, cut to a millisecond so that a test does not wait
    // for the real one.
    e->health.waits.sampleGap = 1ms;
    // These paths are never executed. They only let the `run` seam below tell which tool was asked
    // for.
    e->health.ps = "/fake/ps";
    e->health.netstat = "/fake/netstat";
    // Records the request, then answers with success: `psOut` for ps, the macOS table for anything
    // else. It captures `this`, so the diagnostics must not outlive the fixture.
    e->health.run = [this](const Context&, const platform::ToolRequest& req) -> Result<platform::ToolResult> {
      std::lock_guard g(mu);
      tools.push_back(req);
      platform::ToolResult r;
      r.status.code = 0;
      r.out = req.path == "/fake/ps" ? psOut : std::string(kMacOutput);
      return r;
    };
    e->health.pathProbe = [this](const Context&, int port, const std::string& user,
                                 const std::string&) -> Result<Trace> {
      std::lock_guard g(mu);
      probes.emplace_back(port, user);
      // The port decides the result: 1080 comes out at the address the session holds as its proxy
      // exit, and any other port times out. A test picks a failing path just by changing
      // `socksPort`.
      if (port == 1080) return Trace{.IP = "198.51.100.20", .Loc = "DE", .Via = kViaSocks};
      return fail(Error::timeout("context deadline exceeded"));
    };
    s->socksPort = 1080;
    s->user = "u1";
    s->pass = "p1";
    s->proxy = Trace{.IP = "198.51.100.20", .Loc = "DE", .Via = kViaSystem};
    s->direct = Trace{.IP = "203.0.113.10", .Loc = "RU", .Via = kViaDirect};
    // Both programs need a process id, since the diagnostics pass it to ps. The destructor stops
    // them.
    s->xray = fakeProgram(kLabelXray);
    s->sb = fakeProgram(kLabelSingBox);
  }
  ~DiagFixture() {
    Proc::Stop(s->xray, 1s);
    Proc::Stop(s->sb, 1s);
  }
};

}  // namespace

TEST(HealthDiag, FirstFailureWritesTheDiagnostics) {
  DiagFixture f;
  // Without an error the probe itself worked, so the logged category must be exit_mismatch.
  f.e->recordHealthFailure(Context(), f.s, std::nullopt);

  EXPECT_EQ(linesWith(f.log, "системная проверка: "), (std::vector<std::string>{"системная проверка: exit_mismatch"}));
  // Without a relay both paths go through the core's port.
  auto paths = linesWith(f.log, "health path=");
  ASSERT_EQ(paths.size(), 2u);
  // The order in which the two paths reach the log is not part of the check, so they are sorted:
  // "relay" comes before "xray".
  std::sort(paths.begin(), paths.end());
  // Only the elapsed time varies from run to run. `regex_match` has to cover the whole line, so an
  // extra field at its end would fail too.
  EXPECT_TRUE(std::regex_match(paths[0], std::regex("health path=relay valid=true category=ok elapsed_ms=\\d+ "
                                                    "country=DE")))
      << paths[0];
  EXPECT_TRUE(std::regex_match(paths[1], std::regex("health path=xray valid=true category=ok elapsed_ms=\\d+ "
                                                    "country=DE")))
      << paths[1];
  EXPECT_EQ(f.probes, (std::vector<std::pair<int, std::string>>{{1080, "u1"}, {1080, "u1"}}));

  auto helper = linesWith(f.log, "health helper ");
  ASSERT_EQ(helper.size(), 2u);
  // A running process has at least one thread, so zero is refused there, while the heap figure may
  // be any number.
  EXPECT_TRUE(std::regex_match(helper[0], std::regex("health helper threads=[1-9]\\d* heap_bytes=\\d+"))) << helper[0];
  EXPECT_TRUE(std::regex_match(helper[1], std::regex("health helper open_files=[1-9]\\d* file_limit=[1-9]\\d*")))
      << helper[1];

  // 1.5 and 2048 come from `psOut`. The state is asked for but does not appear in the log line.
  EXPECT_EQ(linesWith(f.log, "health process="),
            (std::vector<std::string>{"health process=xray cpu_pct=1.5 rss_kib=2048",
                                      "health process=sing-box cpu_pct=1.5 rss_kib=2048"}));
  const std::string counters =
      "in_packets=1204 in_errors=0 in_bytes=183221 out_packets=1130 out_errors=0 out_bytes=901234 collisions=0 drops=0";
  EXPECT_EQ(linesWith(f.log, "health tun "),
            (std::vector<std::string>{"health tun sample=0 " + counters, "health tun sample=1 " + counters}));
  // No address of the adapter or of the machine reaches the log.
  for (const auto& l : f.log->Lines()) {
    // Both strings do occur in `kMacOutput`, so logging a raw row of the table would fail here.
    EXPECT_EQ(l.find("172.19.0.1"), std::string::npos) << l;
    EXPECT_EQ(l.find("3c:22:fb"), std::string::npos) << l;
  }

  // The tools: ps for each program by its process id, netstat twice, each
  // bounded and with the fixed environment.
  ASSERT_EQ(f.tools.size(), 4u);
  // The "=" after each column name makes ps leave out its header, so only the values are printed.
  EXPECT_EQ(f.tools[0].args, (std::vector<std::string>{"-p", std::to_string(f.s->xray->pid()), "-o",
                                                       "pcpu=,rss=,state="}));
  EXPECT_EQ(f.tools[1].args, (std::vector<std::string>{"-p", std::to_string(f.s->sb->pid()), "-o",
                                                       "pcpu=,rss=,state="}));
  // The two ps calls come first, so the netstat samples are the third and fourth requests.
  for (int i : {2, 3}) {
    EXPECT_EQ(f.tools[i].path, "/fake/netstat");
    EXPECT_EQ(f.tools[i].args, (std::vector<std::string>{"-I", "VESK", "-b", "-n", "-d"}));
  }
  for (const auto& t : f.tools) {
    EXPECT_EQ(t.limit, 1s);
    EXPECT_EQ(t.env, (std::vector<std::string>{"PATH=/usr/bin:/bin:/usr/sbin:/sbin"}));
  }
}

TEST(HealthDiag, PathCategoryAndPsOutputThatDoesNotFit) {
  // A failing path carries its category; ps lines that are not exactly a
  // number, a count and a state are left out.
  for (const char* ps : {"1.5 2048", "1.5 2048 S extra", "abc 2048 S", "1.5 -2048 S", "1.5 2k S", "1.2.3 5 S", ""}) {
    SCOPED_TRACE(ps);
    // A new fixture for each output gives an empty log, so lines from an earlier round cannot
    // count.
    DiagFixture f;
    f.psOut = ps;
    // Any port other than 1080 makes the fake path probe time out.
    f.s->socksPort = 1081;
    f.e->recordHealthFailure(Context(), f.s, Error::timeout("context deadline exceeded"));
    EXPECT_TRUE(linesWith(f.log, "health process=").empty());
    for (const auto& l : linesWith(f.log, "health path="))
      EXPECT_NE(l.find("valid=false category=timeout"), std::string::npos) << l;
    EXPECT_EQ(linesWith(f.log, "системная проверка: "), (std::vector<std::string>{"системная проверка: timeout"}));
  }
}

TEST(HealthDiag, NothingWithoutALogAndNoPathForPortZero) {
  {
    Options o;
    // No logger is set in the options, so there is nowhere to write and no tool may be started,
    // which the call counter confirms.
    auto e = Engine::NewEngine(o);
    std::atomic<int> calls{0};
    e->health.run = [&](const Context&, const platform::ToolRequest&) -> Result<platform::ToolResult> {
      ++calls;
      return platform::ToolResult{};
    };
    e->recordHealthFailure(Context(), std::make_shared<session>(), std::nullopt);
    EXPECT_EQ(calls, 0);
  }
  DiagFixture f;
  // Port zero means there is no port to probe. Only the path lines fall away: the two counter
  // samples are still taken.
  f.s->socksPort = 0;
  f.e->recordHealthFailure(Context(), f.s, std::nullopt);
  EXPECT_TRUE(linesWith(f.log, "health path=").empty());
  EXPECT_TRUE(f.probes.empty());
  EXPECT_EQ(linesWith(f.log, "health tun ").size(), 2u);
}

TEST(HealthDiag, TheDiagnosticsEndWithTheirTimeLimit) {
  // A path probe that would hang and a tool that would hang are cut off by the
  // diagnostics' own limit; the second counter sample is skipped once it ends.
  DiagFixture f;
  // Both seams below would sleep for an hour, so the test finishes quickly only if this limit ends
  // the context they were given.
  f.e->health.waits.diagnostics = 50ms;
  f.e->health.pathProbe = [](const Context& ctx, int, const std::string&, const std::string&) -> Result<Trace> {
    ctx.sleepFor(1h);
    // Passes on why the context ended. The path lines must then read "timeout", so the limit has
    // to show up as a deadline and not as a cancellation.
    return fail(ctx.errOrCanceled());
  };
  f.e->health.run = [&](const Context& ctx, const platform::ToolRequest& req) -> Result<platform::ToolResult> {
    {
      // The lock covers only the recording and is released before the long sleep, so it is not
      // held while the tool hangs.
      std::lock_guard g(f.mu);
      f.tools.push_back(req);
    }
    ctx.sleepFor(1h);
    return fail(ctx.errOrCanceled());
  };
  f.e->recordHealthFailure(Context(), f.s, std::nullopt);
  auto paths = linesWith(f.log, "health path=");
  ASSERT_EQ(paths.size(), 2u);
  for (const auto& l : paths) EXPECT_NE(l.find("valid=false category=timeout"), std::string::npos) << l;
  EXPECT_TRUE(linesWith(f.log, "health tun ").empty());
  // ps runs once, then nothing is started after the limit.
  EXPECT_EQ(f.tools.size(), 1u);
}

TEST(HealthDiag, NetstatStandInPrintsTheAdaptersRealCounters) {
  // Inside a namespace of its own loopback carries only the datagrams sent here,
  // so its counters stay still while they are compared.
  vesk::testing::NamedNetns ns("vesk-health");
  ASSERT_TRUE(ns.ok());
  ASSERT_EQ(vesk::testing::sh("ip netns exec " + ns.name() +
                              " bash -c 'for i in 1 2 3; do echo x >/dev/udp/127.0.0.1/9; done'"),
            0);
  // Reads one kernel counter of loopback as the namespace sees it, since `ip netns exec` mounts a
  // matching /sys. The trailing newline is cut so that the value fits into the expected row.
  auto sysfs = [&](const char* counter) {
    platform::ToolRequest req;
    req.path = "/usr/sbin/ip";
    req.args = {"netns", "exec", ns.name(), "cat", std::string("/sys/class/net/lo/statistics/") + counter};
    auto out = platform::toolOutput(platform::systemToolRunner(), Context(), req);
    EXPECT_TRUE(out);
    std::string v = out ? *out : "";
    while (!v.empty() && (v.back() == '\n')) v.pop_back();
    return v;
  };

  auto log = logx::Logger::New("", 1 << 20);
  Options o;
  o.Log = log;
  // The adapter's name is what the engine passes to netstat after -I, so the samples are taken
  // from loopback.
  o.TunName = "lo";
  EngineSeams seams;
  seams.netWatchStarter = noNetWatch;
  auto e = Engine::NewEngine(o, std::move(seams));
  e->health.waits.sampleGap = 1ms;
  e->health.netstat = VESK_FAKE_NETSTAT;
  // The tool seam runs the stand-in inside the namespace.
  auto real = platform::systemToolRunner();
  const std::string name = ns.name();
  // Wraps each request: the tool's path moves into the arguments, giving `ip netns exec <name>
  // <tool> -I lo -b -n -d`. Starting from a copy of the request keeps its other fields, such as
  // the time limit and environment.
  e->health.run = [real, name](const Context& ctx, const platform::ToolRequest& req) {
    platform::ToolRequest in = req;
    in.path = "/usr/sbin/ip";
    in.args = {"netns", "exec", name, req.path};
    in.args.insert(in.args.end(), req.args.begin(), req.args.end());
    return real(ctx, in);
  };
  // Called directly and without a session, as only the counter lines matter here.
  e->logHealthResources(Context(), nullptr);
  const std::string want = strf(
      "in_packets=%s in_errors=%s in_bytes=%s out_packets=%s out_errors=%s out_bytes=%s collisions=%s drops=%s",
      sysfs("rx_packets"), sysfs("rx_errors"), sysfs("rx_bytes"), sysfs("tx_packets"), sysfs("tx_errors"),
      sysfs("tx_bytes"), sysfs("collisions"), sysfs("tx_dropped"));
  EXPECT_EQ(want.find("in_packets=0 "), std::string::npos) << want;  // the datagrams were counted
  EXPECT_EQ(linesWith(log, "health tun "),
            (std::vector<std::string>{"health tun sample=0 " + want, "health tun sample=1 " + want}));

  // The stand-in's own layout: a header, the link row, then the loopback
  // addresses with "-" where macOS prints no per-address counters.
  platform::ToolRequest req;
  req.path = "/usr/sbin/ip";
  req.args = {"netns", "exec", name, VESK_FAKE_NETSTAT, "-I", "lo", "-b", "-n", "-d"};
  auto out = platform::toolOutput(real, Context(), req);
  ASSERT_TRUE(out);
  // `rfind` with position 0 finds a match only at the very start, so the header must be the first
  // thing printed.
  EXPECT_EQ(out->rfind("Name    Mtu Network ", 0), 0u) << *out;
  // The leading newline ties the link row to the start of a line. 65536 is the MTU Linux gives
  // loopback.
  EXPECT_NE(out->find("\nlo    65536 <Link#1>       "), std::string::npos) << *out;
  EXPECT_NE(out->find("127.0.0.0/8   127.0.0.1"), std::string::npos) << *out;
  req.args = {"netns", "exec", name, VESK_FAKE_NETSTAT, "-I", "nosuch0", "-b", "-n", "-d"};
  auto missing = real(Context(), req);
  // A tool that ran and failed is still a successful result of the runner. Its failure shows only
  // in the exit code, which must not be zero for an unknown interface.
  ASSERT_TRUE(missing);
  EXPECT_NE(missing->status.code, 0);
}
