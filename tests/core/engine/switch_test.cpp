// Fast server switching with the attempt, the preparation and the verification
// replaced: the real connect, run, watch and switcher, a real loopback relay,
// and stand-in programs for the cores and the adapter.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <regex>
#include <thread>

#include "core/config/policy.h"
#include "core/config/profiles.h"
#include "core/engine.h"
#include "core/proc/proc.h"
#include "core/relay/local_relay.h"
#include "core/session/session.h"
#include "core/switch/switch.h"
#include "engine_fakes.h"

using vesk::core::testing::minimalProfile;

namespace {

// The tests move a connection from the DE values to the NL ones, and the assertions tell the two
// servers apart by these constants: the country in the trace, the profile name sent with the host,
// and the port pair behind the relay. Keep the DE and NL values distinct, or a switch that did
// nothing would look like one that worked.
constexpr const char* kHostDE = "de.example.test";
constexpr const char* kHostNL = "nl.example.test";
// The exit without the tunnel. The fixture stores it as the session's direct exit, and its country
// RU is what the IPv6 cases at the end are judged against.
const Trace kDirect{.IP = "203.0.113.10", .Loc = "RU", .Via = kViaDirect};
const Trace kExitDE{.IP = "198.51.100.20", .Loc = "DE", .Via = kViaSystem};
const Trace kExitNL{.IP = "198.51.100.30", .Loc = "NL", .Via = kViaSystem};
// Nothing in this file listens on these ports. They are compared with the relay's snapshot to see
// whether it still points at the old core or at the new one.
const relayBackend kOldBackend{41001, 41002};
const relayBackend kNewBackend{42001, 42002};

// Two requests built here differ in profile, host and expected country alone, which is what lets
// the second be served as a switch. The refusal cases each start from this result and change one
// more thing. Both hosts are listed in serverHosts so that the DE and NL requests agree on that
// list.
ConnectRequest request(const std::string& profile, const std::string& host, const std::string& loc) {
  ConnectRequest r;
  r.config = minimalProfile(host);
  r.profile = profile;
  r.expect = {loc};
  r.switchable = true;
  r.fastSwitch = true;
  r.serverHosts = {kHostDE, kHostNL};
  r.exclusions = {std::nullopt, std::vector<std::string>{}};
  return r;
}

// An engine whose attempt brings up a session of stand-in programs (with a
// relay when switchable) and whose later attempts only record themselves.
struct SwitchFixture {
  std::shared_ptr<logx::Logger> log = logx::Logger::New("", 1 << 20);
  std::shared_ptr<Engine> e;
  // Guards live, starts and newCores, which the engine's callbacks fill while the test thread
  // reads them.
  std::mutex mu;
  std::shared_ptr<session> live;
  std::vector<AttemptRequest> starts;
  std::vector<std::shared_ptr<Proc>> newCores;
  // Stands in for the preparation of a new core. Tests replace it, like verify, before the request
  // that will use it or once the previous switch has settled, since neither callback is covered by
  // mu.
  std::function<Result<std::shared_ptr<preparedSwitch>>(const Context&, const std::shared_ptr<switchRequest>&)>
      prepare;
  std::function<Result<Trace>(const Context&)> verify = [](const Context&) -> Result<Trace> { return kExitNL; };
  // A test that runs the engine's own preparation sets these before connecting:
  // the new cores then come from `coreStarter`.
  bool realPreparation = false;
  // Left empty, it makes the engine's own preparation fail with an error instead of starting a
  // program.
  std::function<Result<std::shared_ptr<Proc>>(const std::string&)> coreStarter;

  // The callbacks capture this before e exists. That works because they touch e when they run, and
  // they run after a test has called connect.
  SwitchFixture() {
    Options o;
    o.Log = log;
    // An hour is far longer than a test runs, so a periodic health check does not land in the
    // middle of a switch.
    o.HealthEvery = std::chrono::hours(1);
    EngineSeams seams;
    seams.netWatchStarter = noNetWatch;
    seams.tunReady = [](const std::string&) { return true; };
    seams.healthProbe = [](const Context&) -> Result<Trace> { return kExitDE; };
    // Skips the pause between retries but still reports cancellation: true means go on, false
    // means the context has ended.
    seams.retrySleep = [](const Context& ctx, Duration) { return !ctx.done(); };
    // Holds recovery until the context is cancelled and then returns false, so no recovery
    // proceeds by itself from this wait.
    seams.recoveryWait = [](const Context& ctx, Duration, Signal&, std::function<void()>) {
      while (!ctx.done()) ctx.sleepFor(1s);
      return false;
    };
    prepare = [this](const Context&, const std::shared_ptr<switchRequest>&) { return preparedCore(); };
    // Runs the engine's own preparation or the test's. In the second case it first checks that the
    // snapshot carries the user and the direct exit which startOverride put into the session.
    seams.prepareSwitchOverride = [this](const Context& ctx, const std::shared_ptr<switchRequest>& req,
                                         const std::shared_ptr<switchSnapshot>& snap) {
      if (realPreparation) return e->prepareSwitch(ctx, req, snap);
      EXPECT_EQ(snap->user, "vesk");
      EXPECT_EQ(snap->direct, kDirect);
      return prepare(ctx, req);
    };
    seams.switchCoreStarter = [this](const std::string& config) -> Result<std::shared_ptr<Proc>> {
      if (!coreStarter) return fail("ядро для переключения недоступно");
      return coreStarter(config);
    };
    seams.switchVerifier = [this](const Context& ctx) { return verify(ctx); };
    seams.startOverride = [this](const AttemptRequest& req, const std::optional<Trace>&, std::function<void()>,
                               std::shared_ptr<session>) -> Engine::StartResult {
      size_t count;
      {
        // Recording and counting under one lock gives a single call the number 1. The lock is
        // released before the waiting loop below, because startCount and lastStart need the same
        // mutex while a reconnect is held.
        std::lock_guard g(mu);
        starts.push_back(req);
        count = starts.size();
      }
      if (count > 1) {
        // A full reconnect: recorded, and held until stopped.
        while (!req.ctx.done()) req.ctx.sleepFor(1s);
        return {};
      }
      auto s = std::make_shared<session>();
      s->log = log;
      // The user is compared with the snapshot during a faked preparation, and the password is
      // searched for in the new core's config by the SwitchPrepare test. Change them together with
      // those checks.
      s->user = "vesk";
      s->pass = "secret";
      s->xray = fakeProgram(kLabelXray);
      s->sb = fakeProgram(kLabelSingBox);
      s->socksPort = kOldBackend.socks;
      s->dnsPort = kOldBackend.dns;
      s->proxy = kExitDE;
      s->direct = kDirect;
      s->expect = req.expect;
      s->config = req.config;
      s->profile = e->state().Profile;
      s->attempt = req.attempt;
      s->tunName = "VESK";
      const fastOptions& fast = req.vals().fast;
      // Without fast switching the session has no relay, so tests that connect with switchable off
      // must not read its snapshot.
      if (fast.enabled) {
        auto relay = newLocalRelay(kOldBackend);
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this lambda has to
        // return a StartResult.
        EXPECT_TRUE(relay);
        s->relay = std::shared_ptr<localRelay>(std::move(*relay));
      }
      s->fastKey = fast.policy;
      s->bootstrapHosts = fast.hosts;
      s->bootstrapHosts.push_back(kHostDE);
      // The session is filled in completely before it becomes visible through sess().
      std::lock_guard g(mu);
      live = s;
      return {s, std::nullopt};
    };
    e = Engine::NewEngine(o, std::move(seams));
    // Waits are shortened before the first connect, while no attempt is running that could read
    // them. The graces still leave a moment in which a retired core may be alive, so tests poll
    // for its end.
    e->waits.cleanupWatchdog = 10s;
    e->switchTimes.delay = 1ms;
    e->switchTimes.coreGrace = 200ms;
    e->switchTimes.retiredGrace = 200ms;
    e->switchTimes.probeRetryFirst = 1ms;
    e->switchTimes.probeRetrySecond = 1ms;
  }
  // Disconnecting in the destructor body ends held reconnects and pending switches while the
  // members that the callbacks use still exist.
  ~SwitchFixture() { e->Disconnect(); }

  Result<std::shared_ptr<preparedSwitch>> preparedCore(const Trace& proxy = kExitNL) {
    auto p = std::make_shared<preparedSwitch>();
    p->process = fakeProgram(kLabelXray);
    p->backend = kNewBackend;
    p->proxy = proxy;
    std::lock_guard g(mu);
    newCores.push_back(p->process);
    return p;
  }

  // Null until the first attempt has built its session. The mutex covers the pointer, not the
  // fields of the session.
  std::shared_ptr<session> sess() {
    std::lock_guard g(mu);
    return live;
  }
  size_t startCount() {
    std::lock_guard g(mu);
    return starts.size();
  }
  // Needs at least one recorded start, since back() on an empty vector is undefined. Callers wait
  // for startCount first.
  AttemptRequest lastStart() {
    std::lock_guard g(mu);
    return starts.back();
  }

  // Connected to server-de, switchable unless told otherwise.
  void connectDE(bool switchable = true) {
    auto r = request("de", kHostDE, "DE");
    r.switchable = switchable;
    ASSERT_TRUE(e->connect(r));
    ASSERT_TRUE(eventually([&] { return e->state().Status == EngineStatus::Connected; }));
    // "connected" is published just before supervision registers the session.
    if (switchable) {
      ASSERT_TRUE(eventually([&] { return e->fastRegistered(); }));
    }
  }

  // True after an accepted switch and equally after a refused one that kept the old server, so
  // callers also check Profile or SwitchError. Tests poll it right after connect returns, which
  // relies on the engine having left the connected state by then.
  bool settled() {
    State st = e->state();
    return st.Status == EngineStatus::Connected && !st.Switching;
  }

  // Picks the switch statistics out of the diagnostics by the attempt marker. Captured program
  // output and failure reasons lack that marker and are left out.
  std::vector<std::string> stats() {
    std::vector<std::string> out;
    for (const auto& l : e->Diagnostics())
      if (l.find(" · попытка ") != std::string::npos) out.push_back(l);
    return out;
  }
};

// Takes what is queued at this moment and does not wait for more, so the expected changes must
// have been published before the call.
std::vector<State> drain(const std::shared_ptr<StateQueue>& q) {
  std::vector<State> out;
  while (auto s = q->tryPop()) out.push_back(*s);
  return out;
}

bool anyContains(const std::vector<std::string>& lines, const std::string& part) {
  for (const auto& l : lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace

// Follows one switch from request to retirement of the old core: the published states, the
// session's new contents, the statistics line and finally the supervision of the new core.
TEST(Switch, AcceptedSwitchPublishesPrepareVerifyConnected) {
  SwitchFixture f;
  f.connectDE();
  const State before = f.e->state();
  auto sub = f.e->Subscribe();
  // Discards what the subscription delivered up front, so that the count of three below covers the
  // switch alone.
  drain(sub.queue);
  // Held separately because the session's xray pointer is replaced when the switch is accepted.
  auto oldCore = f.sess()->xray;

  auto n = f.e->connect(request("nl", kHostNL, "NL"));
  ASSERT_TRUE(n);
  // A switch takes a new attempt number like a full connect does: with 1 before, it gets 2.
  EXPECT_EQ(*n, before.Attempt + 1);
  ASSERT_TRUE(eventually([&] { return f.settled(); }));
  sub.cancel();

  auto states = drain(sub.queue);
  ASSERT_EQ(states.size(), 3u);
  // Change 3: connecting, the running connection's profile and exit kept.
  EXPECT_EQ(states[0].Status, EngineStatus::Connecting);
  EXPECT_EQ(states[0].Stage, EngineStage::SwitchPrepare);
  EXPECT_TRUE(states[0].Switching);
  EXPECT_EQ(states[0].Attempt, *n);
  EXPECT_EQ(states[0].Profile, "de");
  // The exit and the start time still describe the old server, which carries the traffic until the
  // new one is confirmed.
  EXPECT_EQ(states[0].Exit, before.Exit);
  EXPECT_EQ(states[0].Since, before.Since);
  // Change 12.
  EXPECT_EQ(states[1].Stage, EngineStage::SwitchVerify);
  EXPECT_EQ(states[1].Attempt, *n);
  // Change 13: the new server.
  EXPECT_EQ(states[2].Status, EngineStatus::Connected);
  EXPECT_EQ(states[2].Stage, EngineStage::None);
  EXPECT_FALSE(states[2].Switching);
  EXPECT_FALSE(states[2].SwitchError);
  EXPECT_EQ(states[2].Profile, "nl");
  EXPECT_EQ(states[2].Expect, std::vector<std::string>{"NL"});
  ASSERT_TRUE(states[2].Exit);
  EXPECT_EQ(states[2].Exit->Loc, "NL");
  EXPECT_EQ(states[2].Exit->IPMasked, "198.51.x.x");
  // Not strictly greater, since both times may fall on the same clock tick.
  EXPECT_GE(states[2].Since, before.Since);
  EXPECT_EQ(states[2].Attempt, *n);

  auto s = f.sess();
  EXPECT_EQ(s->relay->snapshot().backend, kNewBackend);
  EXPECT_EQ(s->xray, f.newCores.at(0));
  EXPECT_EQ(s->attempt, *n);
  EXPECT_EQ(s->profile, "nl");
  // The old core is retired after its grace; its exit is no loss.
  ASSERT_TRUE(eventually([&] { return !oldCore->Alive(); }));
  // Gives the supervisor time to react to the old core's exit. If it still watched that process,
  // the state would leave connected or a second start would be recorded.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(f.settled());
  EXPECT_TRUE(s->xray->Alive());
  EXPECT_EQ(f.startCount(), 1u);

  auto stats = f.stats();
  ASSERT_EQ(stats.size(), 1u);
  // The whole line has to match. The time and the duration vary from run to run, so they are
  // matched as digits, while the attempt number is exact.
  const std::regex line("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ · попытка " + std::to_string(*n) +
                        " · переключение подтверждено · \\d+ мс");
  EXPECT_TRUE(std::regex_match(stats[0], line)) << stats[0];
  EXPECT_TRUE(anyContains(f.log->Lines(), "быстрое переключение подтверждено (NL)"));

  // The new core's exit is now what the supervisor watches.
  f.newCores.at(0)->Stop(100ms);
  ASSERT_TRUE(eventually([&] { return f.startCount() == 2u; }));
}

// A way for a switch to fail: arrange installs the failing callback, reason must appear in the
// first statistics line and stage in the second.
struct FailureCase {
  const char* name;
  std::function<void(SwitchFixture&)> arrange;
  const char* reason;
  const char* stage;
};

// Fails in preparation or verification and checks that the running connection is untouched apart
// from its attempt number and the reported error. A second switch on the same connection then has
// to succeed.
TEST(Switch, FailureKeepsTheOldServer) {
  const std::vector<FailureCase> cases = {
      {"preparation error",
       [](SwitchFixture& f) {
         f.prepare = [](const Context&, const std::shared_ptr<switchRequest>&)
             -> Result<std::shared_ptr<preparedSwitch>> {
           return fail("проверка нового сервера: контрольная точка не ответила");
         };
       },
       "причина: проверка нового сервера: контрольная точка не ответила", "отказ на этапе switch-prepare"},
      {"wrong country through the tunnel",
       [](SwitchFixture& f) { f.verify = [](const Context&) -> Result<Trace> { return kExitDE; }; },
       "причина: выход через VPN подтвердил страну DE, ожидались [NL]; прямой выход=false",
       "отказ на этапе switch-verify"},
      {"verification error",
       [](SwitchFixture& f) {
         f.verify = [](const Context&) -> Result<Trace> { return fail("контрольная точка не ответила"); };
       },
       "причина: проверка через VPN: контрольная точка не ответила", "отказ на этапе switch-verify"},
      {"new core exits during verification",
       [](SwitchFixture& f) {
         f.verify = [&f](const Context&) -> Result<Trace> {
           // The trace returned next has the right country, so the refusal can come from the
           // stopped process alone. The core exists at this point because verification follows
           // preparation.
           f.newCores.at(0)->Stop(100ms);
           return kExitNL;
         };
       },
       "причина: новое ядро остановилось после подготовки", "отказ на этапе switch-verify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    c.arrange(f);
    f.connectDE();
    const State before = f.e->state();
    auto oldCore = f.sess()->xray;
    auto n = f.e->connect(request("nl", kHostNL, "NL"));
    ASSERT_TRUE(n);
    ASSERT_TRUE(eventually([&] { return f.settled(); }));

    const State st = f.e->state();
    // The failed switch keeps the number it was given, although the connection shown is the old
    // one.
    EXPECT_EQ(st.Attempt, *n);
    ASSERT_TRUE(st.SwitchError);
    EXPECT_EQ(st.SwitchError->Code, "server_unreachable");
    EXPECT_EQ(st.SwitchError->Message, "Не удалось переключить сервер. Прежнее подключение сохранено");
    // Error stays empty because the connection still works. The failed switch is reported through
    // SwitchError alone.
    EXPECT_FALSE(st.Error);
    EXPECT_EQ(st.Profile, "de");
    EXPECT_EQ(st.Exit, before.Exit);
    EXPECT_EQ(st.Since, before.Since);
    auto s = f.sess();
    EXPECT_EQ(s->relay->snapshot().backend, kOldBackend);
    EXPECT_EQ(s->xray, oldCore);
    EXPECT_TRUE(oldCore->Alive());
    EXPECT_EQ(s->attempt, *n);  // the supervisor's later changes carry the newest number
    // The case that fails in preparation creates no core. In the others the new core must be
    // stopped once it is rejected.
    if (!f.newCores.empty()) {
      EXPECT_TRUE(eventually([&] { return !f.newCores[0]->Alive(); }));
    }
    EXPECT_EQ(f.startCount(), 1u);

    auto stats = f.stats();
    ASSERT_EQ(stats.size(), 2u);
    EXPECT_NE(stats[0].find(c.reason), std::string::npos) << stats[0];
    EXPECT_NE(stats[1].find(c.stage), std::string::npos) << stats[1];
    // The diagnostics carry the reason without its label. size() and substr() both count bytes, so
    // the cut is right for UTF-8: the label is 16 bytes, 14 for seven Cyrillic letters and 2 for
    // the colon and space.
    EXPECT_TRUE(anyContains(f.e->Diagnostics(), std::string(c.reason).substr(std::string("причина: ").size())));

    // The kept connection still switches.
    f.verify = [](const Context&) -> Result<Trace> { return kExitNL; };
    f.prepare = [&f](const Context&, const std::shared_ptr<switchRequest>&) { return f.preparedCore(); };
    ASSERT_TRUE(f.e->connect(request("nl", kHostNL, "NL")));
    // settled() alone would also accept a second refusal, so the wait includes the new profile.
    ASSERT_TRUE(eventually([&] { return f.settled() && f.e->state().Profile == "nl"; }));
    EXPECT_FALSE(f.e->state().SwitchError);
  }
}

// switchable applies to the first connection, change to the second request. The fixture is passed
// too because one case alters the engine's state instead of the request.
struct RefusalCase {
  const char* name;
  bool switchable;
  std::function<void(SwitchFixture&, ConnectRequest&)> change;
};

// In each case the request gets the next attempt number, but goes through a full start and not
// through a switch.
TEST(Switch, RefusedRequestsReconnectInFull) {
  const std::vector<RefusalCase> cases = {
      {"not switchable", false, [](SwitchFixture&, ConnectRequest&) {}},
      {"kill switch differs", true, [](SwitchFixture&, ConnectRequest& r) { r.kill = true; }},
      {"direct domains differ", true,
       [](SwitchFixture&, ConnectRequest& r) {
         r.exclusions[0] = std::vector<std::string>{"example.org"};
       }},
      {"dns section differs", true,
       [](SwitchFixture&, ConnectRequest& r) {
         r.config["dns"] = nlohmann::json::parse(R"({"servers":["192.0.2.53"]})");
       }},
      {"server host not routed directly", true,
       [](SwitchFixture&, ConnectRequest& r) { r.config = minimalProfile("other.example.test"); }},
      {"requested host not routed directly", true,
       [](SwitchFixture&, ConnectRequest& r) { r.serverHosts.push_back("other.example.test"); }},
      {"while reconnecting", true,
       [](SwitchFixture& f, ConnectRequest&) {
         // The current attempt number is passed so that the change applies to the running attempt.
         const int64_t n = f.e->state().Attempt;
         f.e->set(n, [](State& st) {
           st.Status = EngineStatus::Reconnecting;
           st.Stage = EngineStage::None;
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    f.connectDE(c.switchable);
    const int64_t before = f.e->state().Attempt;
    auto r = request("nl", kHostNL, "NL");
    c.change(f, r);
    auto n = f.e->connect(r);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, before + 1);
    ASSERT_TRUE(eventually([&] { return f.startCount() == 2u; }));
    EXPECT_EQ(f.lastStart().attempt, *n);
    // The second start is held by startOverride, so the state the engine published for it can be
    // read without a race against a finished connection.
    const State st = f.e->state();
    EXPECT_EQ(st.Status, EngineStatus::Connecting);
    EXPECT_EQ(st.Stage, EngineStage::Prepare);
    EXPECT_FALSE(st.Switching);
    EXPECT_EQ(st.Profile, "nl");
    // The refusal comes before preparation: no new core was started.
    EXPECT_TRUE(f.newCores.empty());
  }
}

// The superseded preparation returns a valid core after its cancellation. That late result must be
// stopped, not adopted, and must leave no trace in the state or the statistics.
TEST(Switch, SecondRequestSupersedesTheFirst) {
  SwitchFixture f;
  f.connectDE();
  std::atomic<bool> firstEnded{false};
  std::atomic<int> calls{0};
  std::shared_ptr<Proc> firstCore, secondCore;
  f.prepare = [&](const Context& ctx, const std::shared_ptr<switchRequest>& req)
      -> Result<std::shared_ptr<preparedSwitch>> {
    if (calls++ == 0) {
      // Slow: it finishes only once superseded, and its core must not survive.
      while (!ctx.done()) ctx.sleepFor(1s);
      auto p = f.preparedCore(kExitNL);
      firstCore = (*p)->process;
      // Raised after the core is stored: the test reads firstCore once it sees this.
      firstEnded = true;
      return p;
    }
    EXPECT_EQ(req->profile, "nl-2");
    auto p = f.preparedCore(kExitNL);
    secondCore = (*p)->process;
    return p;
  };
  auto first = f.e->connect(request("nl-1", kHostNL, "NL"));
  ASSERT_TRUE(first);
  // Makes sure the first preparation is already running, so that the second request interrupts it
  // and does not just replace a request still waiting.
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  auto second = f.e->connect(request("nl-2", kHostNL, "NL"));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first + 1);
  ASSERT_TRUE(eventually([&] { return f.settled(); }));
  EXPECT_TRUE(eventually([&] { return firstEnded.load(); }));
  const State st = f.e->state();
  EXPECT_EQ(st.Profile, "nl-2");
  EXPECT_EQ(st.Attempt, *second);
  EXPECT_FALSE(st.SwitchError);
  ASSERT_TRUE(eventually([&] { return firstCore && !firstCore->Alive(); }));
  EXPECT_EQ(f.sess()->xray, secondCore);
  EXPECT_TRUE(f.sess()->xray->Alive());
  auto stats = f.stats();
  // One line for two requests: the superseded switch is recorded neither as confirmed nor as
  // failed.
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_NE(stats[0].find("попытка " + std::to_string(*second) + " · переключение подтверждено"), std::string::npos);
  EXPECT_EQ(f.startCount(), 1u);
}

// When the adapter program stops while a switch is being prepared, recovery goes to the server the
// user asked for last. The restart reuses the switch's attempt number, config and expected
// country.
TEST(Switch, LossDuringAPendingSwitchRecoversToTheNewProfile) {
  SwitchFixture f;
  f.connectDE();
  std::atomic<bool> preparing{false};
  f.prepare = [&](const Context& ctx, const std::shared_ptr<switchRequest>&)
      -> Result<std::shared_ptr<preparedSwitch>> {
    preparing = true;
    while (!ctx.done()) ctx.sleepFor(1s);
    return fail("подготовка отменена");
  };
  auto n = f.e->connect(request("nl", kHostNL, "NL"));
  ASSERT_TRUE(n);
  ASSERT_TRUE(eventually([&] { return preparing.load(); }));
  f.sess()->sb->Stop(100ms);  // the adapter program goes away

  ASSERT_TRUE(eventually([&] { return f.startCount() == 2u; }));
  const AttemptRequest again = f.lastStart();
  EXPECT_EQ(again.attempt, *n);
  EXPECT_EQ(again.config, minimalProfile(kHostNL));
  EXPECT_EQ(again.expect, std::vector<std::string>{"NL"});
  const State st = f.e->state();
  EXPECT_EQ(st.Profile, "nl");
  EXPECT_FALSE(st.Switching);
  EXPECT_EQ(st.Status, EngineStatus::Reconnecting);
  EXPECT_EQ(st.Attempt, *n);
  // The preparation returned an error after its cancellation, but an interrupted switch does not
  // count as a failed one.
  EXPECT_TRUE(f.stats().empty());
}

// The preparation hands over a core after it was cancelled, so Disconnect has to deal with a
// result that arrives during shutdown.
TEST(Switch, DisconnectCancelsAPendingSwitch) {
  SwitchFixture f;
  f.connectDE();
  std::atomic<bool> preparing{false};
  f.prepare = [&](const Context& ctx, const std::shared_ptr<switchRequest>&)
      -> Result<std::shared_ptr<preparedSwitch>> {
    preparing = true;
    while (!ctx.done()) ctx.sleepFor(1s);
    return f.preparedCore();
  };
  ASSERT_TRUE(f.e->connect(request("nl", kHostNL, "NL")));
  ASSERT_TRUE(eventually([&] { return preparing.load(); }));
  f.e->Disconnect();
  EXPECT_EQ(f.e->state().Status, EngineStatus::Idle);
  // Read straight after Disconnect without polling: the preparation must have finished, and its
  // core must be stopped, by the time the call returns.
  ASSERT_EQ(f.newCores.size(), 1u);
  EXPECT_FALSE(f.newCores[0]->Alive());  // stopped before "idle"
  EXPECT_FALSE(f.sess()->xray->Alive());
}

// Three calls mean the first try plus two retries, one after each configured pause. Errors outside
// the transient group end the probe at the first call.
TEST(SwitchProbe, RetriesOnlyTransientFailures) {
  struct ProbeCase {
    const char* name;
    Error err;
    int calls;
  };
  // The broken pipe case wraps its error in extra context, so the classification has to see
  // through the wrapping.
  const std::vector<ProbeCase> cases = {
      {"time-out", Error::timeout("context deadline exceeded"), 3},
      {"end of stream", Error("unexpected EOF", ErrKind::Eof), 3},
      {"connection reset", Error::fromErrno(ECONNRESET, "read"), 3},
      {"broken pipe", Error::fromErrno(EPIPE, "write").context("send"), 3},
      {"cancelled", Error::canceled(), 1},
      {"refused", Error::fromErrno(ECONNREFUSED, "connect"), 1},
      {"other", Error("в ответе нет адреса"), 1},
  };
  SwitchWaits w;
  w.probeRetryFirst = 1ms;
  w.probeRetrySecond = 1ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto r = switchProbe(
        Context(),
        [&](const Context&) -> Result<Trace> {
          ++calls;
          return fail(c.err);
        },
        w);
    ASSERT_FALSE(r);
    // The caller gets the probe's own error, not a message about exhausted retries.
    EXPECT_EQ(r.error().message(), c.err.message());
    EXPECT_EQ(calls, c.calls);
  }
  int calls = 0;
  auto ok = switchProbe(
      Context(),
      [&](const Context&) -> Result<Trace> {
        // Calls 1 and 2 fail with a transient error and call 3 succeeds, so success on the last
        // permitted try still counts.
        if (++calls < 3) return fail(Error::fromErrno(ECONNRESET, "read"));
        return kExitNL;
      },
      w);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kExitNL);
}

// Uses the engine's own preparation with a program that quits at once. The switch must fail with a
// reason naming the exit, and the old connection must be kept.
TEST(SwitchPrepare, ACoreThatExitsIsStoppedAndReported) {
  SwitchFixture f;
  f.connectDE();
  std::shared_ptr<Proc> started;
  f.coreStarter = [&](const std::string& config) -> Result<std::shared_ptr<Proc>> {
    EXPECT_NE(config.find("\"secret\""), std::string::npos);  // the session's own credentials
    started = fakeProgram(kLabelXray, "exit 3");
    return started;
  };
  // Set after connectDE but before the switch request, which is the first moment the preparation
  // callback reads it.
  f.realPreparation = true;
  ASSERT_TRUE(f.e->connect(request("nl", kHostNL, "NL")));
  ASSERT_TRUE(eventually([&] { return f.settled(); }));
  ASSERT_TRUE(f.e->state().SwitchError);
  ASSERT_TRUE(started);
  EXPECT_FALSE(started->Alive());
  auto stats = f.stats();
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_NE(stats[0].find("причина: новое ядро не запустилось: процесс завершился"), std::string::npos) << stats[0];
}

// A failed switch adds two lines, so 20 failures produce 40. The limit of 32 drops the 8 oldest
// and leaves the last 16 switches, ending with the stage line of the newest.
TEST(SwitchStats, KeepTheNewest32) {
  SwitchFixture f;
  f.connectDE();
  f.prepare = [](const Context&, const std::shared_ptr<switchRequest>&) -> Result<std::shared_ptr<preparedSwitch>> {
    return fail("нет");
  };
  int64_t last = 0;
  for (int i = 0; i < 20; ++i) {
    auto n = f.e->connect(request("nl", kHostNL, "NL"));
    ASSERT_TRUE(n);
    last = *n;
    ASSERT_TRUE(eventually([&] { return f.settled(); }));
  }
  auto stats = f.stats();
  ASSERT_EQ(stats.size(), 32u);
  EXPECT_NE(stats.back().find("попытка " + std::to_string(last) + " · отказ на этапе switch-prepare"),
            std::string::npos);
}

// The failure diagnostics: what an earlier failure captured stays, and each failed
// switch's reason takes the place of the one before it, in either stage.
TEST(SwitchStats, FailureReasonsReplaceEachOther) {
  SwitchFixture f;
  f.connectDE();
  // Stands for program output captured by an earlier failure, which the reasons below must follow
  // and not overwrite.
  f.e->setDiag({"— xray —", "вывод ядра"});
  std::atomic<int> round{0};
  f.prepare = [&](const Context&, const std::shared_ptr<switchRequest>&) -> Result<std::shared_ptr<preparedSwitch>> {
    // Even rounds fail here. Odd rounds get a core and fail in verify, so consecutive reasons come
    // from different stages.
    if (round % 2 == 0) return fail(strf("подготовка %d не удалась", round.load()));
    return f.preparedCore();
  };
  f.verify = [&](const Context&) -> Result<Trace> { return fail(strf("проверка %d не удалась", round.load())); };
  // Collects the diagnostics up to the first statistics line, which leaves the captured output and
  // the current reason.
  auto kept = [&] {
    std::vector<std::string> out;
    for (const auto& l : f.e->Diagnostics()) {
      if (l.find(" · попытка ") != std::string::npos) break;
      out.push_back(l);
    }
    return out;
  };
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    round = i;
    ASSERT_TRUE(f.e->connect(request("nl", kHostNL, "NL")));
    ASSERT_TRUE(eventually([&] { return f.settled() && f.e->state().SwitchError; }));
    // A verification error gains a prefix and a preparation error does not: round 3 gives
    // "проверка через VPN: проверка 3 не удалась", round 2 gives "подготовка 2 не удалась".
    const std::string reason =
        i % 2 == 0 ? strf("подготовка %d не удалась", i) : strf("проверка через VPN: проверка %d не удалась", i);
    // Exact equality shows that the list does not grow: after 12 failures there is still one
    // reason behind the two captured lines.
    EXPECT_EQ(kept(), (std::vector<std::string>{"— xray —", "вывод ядра", reason}));
  }
  // A new capture replaces everything, and the next reason follows it.
  f.e->setDiag({"— sing-box —"});
  round = 12;
  ASSERT_TRUE(f.e->connect(request("nl", kHostNL, "NL")));
  ASSERT_TRUE(eventually([&] { return f.settled() && kept().size() == 2; }));
  EXPECT_EQ(kept(), (std::vector<std::string>{"— sing-box —", "подготовка 12 не удалась"}));
}

// Thirty requests in quick succession, some superseded before and some after their core came up.
// Whatever the timing, one core may remain alive, and the relay must point at it.
TEST(Switch, AFloodOfRequestsLeavesOneCore) {
  SwitchFixture f;
  f.connectDE();
  auto oldCore = f.sess()->xray;
  std::atomic<int> calls{0};
  f.prepare = [&](const Context& ctx, const std::shared_ptr<switchRequest>&)
      -> Result<std::shared_ptr<preparedSwitch>> {
    // Every preparation starts a core; some are slow enough to be superseded
    // after their core came up.
    auto p = f.preparedCore();
    if (calls++ % 2 == 0) ctx.sleepFor(5ms);
    return p;
  };
  int64_t last = 0;
  for (int i = 0; i < 30; ++i) {
    // Even requests ask for NL, odd ones for DE. The verifier answers NL throughout, so a DE
    // switch that reaches verification is refused. The last request, number 29, is for DE, so the
    // surviving core may be the original or one adopted for an earlier NL request.
    auto n = f.e->connect(request(i % 2 ? "de" : "nl", i % 2 ? kHostDE : kHostNL, i % 2 ? "DE" : "NL"));
    ASSERT_TRUE(n);
    last = *n;
    // The pause of 2 ms is longer than the fixture's 1 ms switch delay, which mixes requests that
    // get time to start with bursts that overtake each other.
    if (i % 3 == 0) std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(eventually([&] { return f.settled(); }));
  EXPECT_EQ(f.e->state().Attempt, last);
  // Settled: the adopted core (or the kept one) and nothing else.
  std::vector<std::shared_ptr<Proc>> cores;
  {
    std::lock_guard g(f.mu);
    cores = f.newCores;
  }
  cores.push_back(oldCore);
  auto s = f.sess();
  // Polled because rejected and retired cores may live on briefly. Each Alive() adds 0 or 1 to the
  // sum.
  ASSERT_TRUE(eventually([&] {
    int alive = 0;
    for (const auto& c : cores) alive += c->Alive();
    return alive == 1;
  }));
  EXPECT_TRUE(s->xray->Alive());
  EXPECT_EQ(s->relay->snapshot().backend, s->xray == oldCore ? kOldBackend : kNewBackend);
  EXPECT_EQ(f.startCount(), 1u);
}

// The switch's system check judged by address family: with no country expected,
// an IPv6 exit proves the new server only against an own IPv6 exit, or by
// leaving from another country than the user's own.
TEST(Switch, VerificationAgainstOwnExitsOfEitherFamily) {
  const Trace ownV6{.IP = "2001:db8:c::10", .Loc = "RU", .Via = kViaSystem};
  const Trace serverV6{.IP = "2001:db8:ee::30", .Loc = "NL", .Via = kViaSystem};
  struct FamilySwitchCase {
    const char* name;
    bool ownV6Learnt;  // the session learnt its IPv6 direct exit beside the IPv4 one
    Trace exit;
    bool switched;
    const char* reason;  // of a refused switch: "прямой выход" is true only against a learnt own exit
  };
  // The learnt IPv4 exit is in RU. A server exit in NL leaves from another country and is accepted
  // in both rows. An exit in RU is refused: with no own IPv6 exit learnt it cannot be called
  // direct, so the reason says false. With the same address learnt, it says true.
  const std::vector<FamilySwitchCase> cases = {
      {"server's IPv6 exit, own IPv6 exit unknown", false, serverV6, true, ""},
      {"server's IPv6 exit, own IPv6 exit learnt", true, serverV6, true, ""},
      {"leaves directly over IPv6, own IPv6 exit unknown", false, ownV6, false,
       "причина: выход через VPN подтвердил страну RU, ожидались []; прямой выход=false"},
      {"leaves directly over IPv6, own IPv6 exit learnt", true, ownV6, false,
       "причина: выход через VPN подтвердил страну RU, ожидались []; прямой выход=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchFixture f;
    f.connectDE();
    // Written into the running session before the switch is requested, so that the switch is
    // judged with both address families known.
    if (c.ownV6Learnt) f.sess()->directOther = Trace{.IP = ownV6.IP, .Loc = ownV6.Loc, .Via = kViaDirect};
    f.verify = [exit = c.exit](const Context&) -> Result<Trace> { return exit; };
    auto r = request("nl", kHostNL, "NL");
    // With no expected country the country list cannot decide, which leaves the comparison with
    // the user's own exits. It is also why the reasons print an empty list.
    r.expect.clear();
    ASSERT_TRUE(f.e->connect(r));
    ASSERT_TRUE(eventually([&] { return f.settled(); }));
    const State st = f.e->state();
    EXPECT_EQ(!st.SwitchError, c.switched) << toJSON(st).dump();
    EXPECT_EQ(st.Profile, c.switched ? "nl" : "de");
    if (!c.switched) {
      EXPECT_TRUE(anyContains(f.stats(), "отказ на этапе switch-verify"));
      EXPECT_TRUE(anyContains(f.stats(), c.reason)) << ::testing::PrintToString(f.stats());
      EXPECT_EQ(f.sess()->relay->snapshot().backend, kOldBackend);
    } else {
      ASSERT_TRUE(st.Exit);
      // An IPv6 address is masked to the bare word, with no part of the address shown.
      EXPECT_EQ(st.Exit->IPMasked, "IPv6");
    }
  }
}
