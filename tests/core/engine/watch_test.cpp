// Supervision of a live connection with the probe, the adapter check and the
// diagnostics replaced: what ends a connection, what a failed check publishes,
// and when the diagnostics are written.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <regex>

#include "core/engine.h"
#include "core/proc/proc.h"
#include "core/session/session.h"
#include "engine_fakes.h"

namespace {

const Trace kWatchDirect{.IP = "203.0.113.10", .Loc = "RU", .Via = kViaDirect};
const Trace kWatchProxy{.IP = "198.51.100.20", .Loc = "DE", .Via = kViaSystem};

// Probe outcomes handed out in order; the last one repeats.
struct ProbeScript {
  std::mutex mu;
  std::deque<Result<Trace>> outcomes;
  std::atomic<int> calls{0};
  std::function<void()> during;  // runs inside the probe (before it answers)
  Result<Trace> next() {
    ++calls;
    if (during) during();
    std::lock_guard g(mu);
    Result<Trace> r = outcomes.front();
    if (outcomes.size() > 1) outcomes.pop_front();
    return r;
  }
};

Result<Trace> leakedExit() { return Trace{.IP = kWatchDirect.IP, .Loc = "RU", .Via = kViaSystem}; }
Result<Trace> tunnelExit() { return kWatchProxy; }
Result<Trace> probeTimedOut() { return fail(Error::timeout("context deadline exceeded")); }

// An engine whose supervision runs against fakes: the adapter is up until a test
// says otherwise, the health timer is an hour unless a test shortens it, and a
// check after a failure follows at once.
struct WatchFixture {
  std::shared_ptr<Engine> e;
  std::shared_ptr<session> s = std::make_shared<session>();
  std::shared_ptr<logx::Logger> log = logx::Logger::New("", 1 << 20);
  std::atomic<bool> tunUp{true};
  ProbeScript probe;
  // A test's own probe in place of the script, set before the watch starts.
  std::function<Result<Trace>(const Context&)> probeWith;
  std::atomic<int> recorded{0};
  std::shared_ptr<StateQueue> states;

  // The engine goes first: a probe that a check stopped waiting for still calls
  // the fakes above until the engine's end joins it.
  ~WatchFixture() { e.reset(); }

  explicit WatchFixture(Duration every = 1h) {
    Options o;
    o.Log = log;
    o.HealthEvery = std::chrono::duration_cast<std::chrono::milliseconds>(every);
    EngineSeams seams;
    seams.netWatchStarter = noNetWatch;
    seams.tunReady = [this](const std::string&) { return tunUp.load(); };
    seams.healthProbe = [this](const Context& c) { return probeWith ? probeWith(c) : probe.next(); };
    seams.healthRecorderOverride = [this](const Context&, const std::shared_ptr<session>&,
                                          const std::optional<Error>&) { ++recorded; };
    e = Engine::NewEngine(o, std::move(seams));
    e->health.waits.afterFailure = 1ms;
    s->proxy = kWatchProxy;
    s->direct = kWatchDirect;
    s->expect = {"DE"};
    s->attempt = 0;  // the engine's current attempt before any connect
    e->set(0, [](State& st) { st.Status = EngineStatus::Connected; });
    states = e->Subscribe().queue;
    states->tryPop();
  }

  // Runs watch on its own task; the context ends after `limit` so a test that
  // goes wrong fails instead of hanging.
  std::future<std::string> start(Context ctx = Context().withTimeout(20s)) {
    return std::async(std::launch::async, [this, ctx] { return e->watch(ctx, 0, s); });
  }

  std::vector<std::string> published() {
    std::vector<std::string> out;
    while (auto st = states->tryPop())
      out.push_back(std::string(wireName(st->Status)) + "/" + std::string(wireName(st->Stage)));
    return out;
  }

  std::vector<std::string> healthLines() {
    std::vector<std::string> out;
    for (const auto& l : log->Lines())
      if (l.find(": health trigger=") != std::string::npos) out.push_back(l);
    return out;
  }
};

}  // namespace

TEST(Watch, ThreeFailedChecksEndTheConnection) {
  WatchFixture f;
  f.probe.outcomes = {leakedExit(), probeTimedOut(), leakedExit()};
  auto reason = f.start();
  f.e->Recheck();  // the first check; the next two follow the failure interval, not the hour
  EXPECT_EQ(reason.get(), "три проверки подряд не прошли через туннель");
  EXPECT_EQ(f.probe.calls, 3);
  EXPECT_EQ(f.recorded, 1);  // one episode, one set of diagnostics
  EXPECT_EQ(f.published(), (std::vector<std::string>{"reconnecting/verify"}));

  auto lines = f.healthLines();
  ASSERT_EQ(lines.size(), 3u);
  // The log line, with only the elapsed time left free.
  const std::regex first(
      ".*попытка 0: health trigger=recheck valid=false category=exit_mismatch failures=1 elapsed_ms=\\d+ "
      "exit_country=RU expected=\\[DE\\] direct_equal=true proxy_equal=false error=<nil>$");
  EXPECT_TRUE(std::regex_match(lines[0], first)) << lines[0];
  const std::regex second(
      ".*попытка 0: health trigger=timer valid=false category=timeout failures=2 elapsed_ms=\\d+ "
      "exit_country= expected=\\[DE\\] direct_equal=false proxy_equal=false error=context deadline exceeded$");
  EXPECT_TRUE(std::regex_match(lines[1], second)) << lines[1];
  EXPECT_NE(lines[2].find("failures=3 "), std::string::npos);
}

TEST(Watch, AProbeThatOverrunsItsLimitCountsAsTimedOut) {
  // A probe that would answer "through the tunnel" long after its limit (as a
  // name lookup the HTTP client cannot abandon does) is a failed check at the
  // limit; the engine still waits for it before it goes away.
  WatchFixture f;
  f.e->health.waits.probe = 10ms;
  std::atomic<int> finished{0};
  f.probeWith = [&](const Context&) -> Result<Trace> {
    ++f.probe.calls;
    // Long enough that the last one is still running when the watch has ended,
    // however slowly this test's own thread gets there.
    std::this_thread::sleep_for(1s);
    ++finished;
    return tunnelExit();
  };
  auto reason = f.start();
  f.e->Recheck();
  EXPECT_EQ(reason.get(), "три проверки подряд не прошли через туннель");
  for (const auto& l : f.healthLines())
    EXPECT_NE(l.find("valid=false category=timeout"), std::string::npos) << l;
  EXPECT_EQ(f.probe.calls, 3);
  EXPECT_LT(finished, 3);
  f.e.reset();  // waits for the probes still running
  EXPECT_EQ(finished, 3);
}

TEST(Watch, TwoFailuresThenAPassReturnToConnected) {
  WatchFixture f;
  f.probe.outcomes = {leakedExit(), leakedExit(), tunnelExit(), leakedExit(), tunnelExit()};
  auto scope = std::make_shared<CancelScope>(Context());
  auto reason = f.start(scope->ctx());
  f.e->Recheck();
  ASSERT_TRUE(eventually([&] { return f.probe.calls >= 3; }));
  // After the pass the timer is the full interval again: nothing more happens.
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(f.probe.calls, 3);
  EXPECT_EQ(f.e->state().Status, EngineStatus::Connected);
  EXPECT_EQ(f.e->state().Stage, EngineStage::None);
  EXPECT_EQ(f.recorded, 1);
  EXPECT_EQ(f.published(), (std::vector<std::string>{"reconnecting/verify", "connected/"}));
  auto lines = f.healthLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[2].find("valid=true category=ok failures=0 "), std::string::npos) << lines[2];
  EXPECT_NE(lines[2].find("direct_equal=false proxy_equal=true error=<nil>"), std::string::npos) << lines[2];

  // A later failure starts a new episode: diagnostics again.
  f.e->Recheck();
  ASSERT_TRUE(eventually([&] { return f.probe.calls >= 5; }));
  ASSERT_TRUE(eventually([&] { return f.e->state().Status == EngineStatus::Connected; }));
  EXPECT_EQ(f.recorded, 2);
  scope.reset();
  EXPECT_EQ(reason.get(), "остановлено");
}

// The log's direct_equal names an own exit of either family, as the verdict
// judges it: a check that came back from the IPv6 exit learnt beside the IPv4
// one (in whatever form the endpoint wrote it) left directly; one from another
// IPv6 address did not.
TEST(Watch, DirectEqualNamesOwnExitsOfEitherFamily) {
  const Trace ownV6{.IP = "2001:db8:c::2", .Loc = "RU", .Via = kViaDirect};
  struct DirectEqualCase {
    const char* name;
    Trace exit;
    const char* logged;
  };
  const std::vector<DirectEqualCase> cases = {
      {"own IPv4 exit", {.IP = kWatchDirect.IP, .Loc = "RU", .Via = kViaSystem}, "valid=false category=exit_mismatch"},
      {"own IPv6 exit", {.IP = ownV6.IP, .Loc = "RU", .Via = kViaSystem}, "valid=false category=exit_mismatch"},
      {"own IPv6 exit written out", {.IP = "2001:db8:c:0:0:0:0:2", .Loc = "RU", .Via = kViaSystem}, "valid=false category=exit_mismatch"},
      {"the server's IPv6 exit", {.IP = "2001:db8:de::10", .Loc = "DE", .Via = kViaSystem}, "valid=true category=ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchFixture f;
    f.s->directOther = ownV6;
    f.probe.outcomes = {c.exit};
    auto scope = std::make_shared<CancelScope>(Context());
    auto reason = f.start(scope->ctx());
    f.e->Recheck();
    ASSERT_TRUE(eventually([&] { return !f.healthLines().empty(); }));
    scope.reset();
    EXPECT_EQ(reason.get(), "остановлено");
    const std::string line = f.healthLines().at(0);
    const bool own = std::string(c.logged).find("valid=false") != std::string::npos;
    EXPECT_NE(line.find(c.logged), std::string::npos) << line;
    EXPECT_NE(line.find(std::string("direct_equal=") + (own ? "true" : "false") + " proxy_equal=false"),
              std::string::npos)
        << line;
  }
}

TEST(Watch, TimerRunsChecksWithoutARecheck) {
  WatchFixture f(5ms);
  f.probe.outcomes = {tunnelExit()};
  auto scope = std::make_shared<CancelScope>(Context());
  auto reason = f.start(scope->ctx());
  ASSERT_TRUE(eventually([&] { return f.probe.calls >= 3; }));
  scope.reset();
  EXPECT_EQ(reason.get(), "остановлено");
  for (const auto& l : f.healthLines()) EXPECT_NE(l.find("trigger=timer valid=true"), std::string::npos) << l;
  EXPECT_EQ(f.recorded, 0);
  EXPECT_TRUE(f.published().empty());
}

TEST(Watch, VerdictNeedsAKnownDirectOrTheProxyAddress) {
  struct VerdictCase {
    const char* name;
    Trace direct, proxy;
    std::vector<std::string> expect;
    Result<Trace> probe;
    bool valid;
  };
  const std::vector<VerdictCase> cases = {
      {"direct known, other exit", kWatchDirect, {}, {}, Trace{.IP = "192.0.2.9", .Loc = "NL", .Via = kViaSystem}, true},
      {"direct known, exit is direct", kWatchDirect, kWatchProxy, {}, leakedExit(), false},
      {"wrong country", kWatchDirect, kWatchProxy, {"FR"}, tunnelExit(), false},
      {"country matches case-insensitively", kWatchDirect, kWatchProxy, {"de"}, tunnelExit(), true},
      {"direct unknown, exit is the proxy", {}, kWatchProxy, {}, tunnelExit(), true},
      {"direct unknown, another exit", {}, kWatchProxy, {}, Trace{.IP = "192.0.2.9", .Loc = "DE", .Via = kViaSystem}, false},
      {"direct and proxy unknown", {}, {}, {}, tunnelExit(), false},
      {"probe failed", kWatchDirect, kWatchProxy, {}, probeTimedOut(), false},
      {"no address", kWatchDirect, kWatchProxy, {}, Trace{.IP = "", .Loc = "DE", .Via = kViaSystem}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session s;
    s.direct = c.direct;
    s.proxy = c.proxy;
    s.expect = c.expect;
    EXPECT_EQ(healthVerdict(c.probe, s), c.valid);
  }
}

TEST(Watch, ChecksAreSkippedDuringAFastSwitch) {
  // Switching before the check: no probe at all. Switching that starts while the
  // probe runs: its result is not counted.
  for (bool duringProbe : {false, true}) {
    SCOPED_TRACE(duringProbe ? "during the probe" : "before the check");
    WatchFixture f(2ms);
    f.probe.outcomes = {leakedExit()};
    if (duringProbe)
      f.probe.during = [&] { f.e->set(0, [](State& st) { st.Switching = true; }); };
    else
      f.e->set(0, [](State& st) { st.Switching = true; });
    auto scope = std::make_shared<CancelScope>(Context());
    auto reason = f.start(scope->ctx());
    // The first check's probe, however late it starts, then many timer periods.
    if (duringProbe) {
      EXPECT_TRUE(eventually([&] { return f.probe.calls >= 1; }));
    }
    std::this_thread::sleep_for(40ms);
    scope.reset();
    EXPECT_EQ(reason.get(), "остановлено");
    EXPECT_EQ(f.probe.calls, duringProbe ? 1 : 0);
    EXPECT_TRUE(f.healthLines().empty());
    EXPECT_EQ(f.recorded, 0);
    EXPECT_EQ(f.e->state().Status, EngineStatus::Connected);
  }
}

TEST(Watch, AdapterGoneIsCaughtAtTheNextCheck) {
  WatchFixture f(2ms);
  f.probe.outcomes = {tunnelExit()};
  auto reason = f.start();
  ASSERT_TRUE(eventually([&] { return f.probe.calls >= 1; }));
  f.tunUp = false;
  EXPECT_EQ(reason.get(), "адаптер исчез");
  EXPECT_EQ(f.recorded, 0);
}

TEST(Watch, ProgramExitsAndLeaseEndAreCaughtAtOnce) {
  // With an hour between checks only the events themselves can end the watch.
  struct ExitCase {
    const char* want;
    std::function<void(WatchFixture&, std::shared_ptr<Event>&)> arrange;
  };
  const std::vector<ExitCase> cases = {
      {"адаптер sing-box завершился",
       [](WatchFixture& f, std::shared_ptr<Event>&) { f.s->sb = fakeProgram(kLabelSingBox, "sleep 0.05; exit 3"); }},
      {"ядро Xray завершилось",
       [](WatchFixture& f, std::shared_ptr<Event>&) {
         f.s->sb = fakeProgram(kLabelSingBox, "exec sleep 30");
         f.s->xray = fakeProgram(kLabelXray, "sleep 0.05; exit 1");
       }},
      {"системный DNS VPN отключён",
       [](WatchFixture& f, std::shared_ptr<Event>& ended) {
         ended = std::make_shared<Event>();
         f.s->dnsLease = std::make_shared<systemDNSLease>("State:/Network/Service/VESK-DNS-test/DNS", ended,
                                                          [](systemDNSLease&) {});
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    WatchFixture f;
    f.probe.outcomes = {tunnelExit()};
    std::shared_ptr<Event> ended;
    c.arrange(f, ended);
    auto reason = f.start();
    if (ended) {
      std::this_thread::sleep_for(20ms);
      ended->fire();
    }
    EXPECT_EQ(reason.get(), c.want);
    EXPECT_EQ(f.probe.calls, 0);
    Proc::Stop(f.s->sb, 1s);
    Proc::Stop(f.s->xray, 1s);
  }
}

TEST(Watch, ARecheckDuringTheWatchIsTakenByIt) {
  WatchFixture f;
  f.probe.outcomes = {tunnelExit()};
  auto scope = std::make_shared<CancelScope>(Context());
  auto reason = f.start(scope->ctx());
  for (int i = 1; i <= 3; ++i) {
    f.e->Recheck();
    ASSERT_TRUE(eventually([&] { return f.probe.calls >= i; }));
  }
  scope.reset();
  EXPECT_EQ(reason.get(), "остановлено");
  EXPECT_FALSE(f.e->recheckSignal().pending());
  // Once the watch has ended the signal waits for the recovery loop.
  f.e->Recheck();
  std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(f.e->recheckSignal().tryTake());
  EXPECT_EQ(f.probe.calls, 3);
}

// A probe sent just before the physical network changed speaks of the old
// network: the change abandons it without counting a failure, and the re-check
// the change asks for follows at once on the new network.
TEST(Watch, ANetworkChangeAbandonsTheProbeInFlight) {
  WatchFixture f;
  f.e->health.waits.probe = 1h;
  std::atomic<int> calls{0};
  f.probeWith = [&](const Context& c) -> Result<Trace> {
    if (++calls == 1) {
      c.sleepFor(1h);  // stuck on the old network until it is abandoned
      return probeTimedOut();
    }
    return tunnelExit();
  };
  auto scope = std::make_shared<CancelScope>(Context());
  auto reason = f.start(scope->ctx());
  f.e->Recheck();
  ASSERT_TRUE(eventually([&] { return calls == 1; }));
  std::this_thread::sleep_for(50ms);
  // What the network watch does on a change.
  f.e->Recheck();
  f.e->networkCut().cut();
  ASSERT_TRUE(eventually([&] { return calls == 2; }, 5s));
  ASSERT_TRUE(eventually([&] { return f.healthLines().size() == 1; }));
  auto lines = f.healthLines();
  EXPECT_NE(lines[0].find("trigger=recheck valid=true category=ok failures=0 "), std::string::npos) << lines[0];
  EXPECT_EQ(f.recorded, 0);
  EXPECT_TRUE(f.published().empty()) << "the abandoned probe is no failed check";
  scope.reset();
  EXPECT_EQ(reason.get(), "остановлено");
}
