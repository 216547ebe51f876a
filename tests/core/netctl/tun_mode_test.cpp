/*
 * Drives the control client of a sing-box adapter against a fake sing-box, from single HTTP
 * requests up to the session's decision to hold the adapter. RunningAdapter starts the fake with a
 * configuration from the real builder and hands out tunMode objects for its port, so a test can
 * compare what the client reports with the requests the fake recorded. Tests about timing or
 * bookkeeping replace the now, sleep or set hooks of tunMode instead. Session tests go through a
 * TunSession, whose record decides whether a request is sent at all.
 */
#include "core/netctl/tun_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "common/format.h"
#include "fakes/sing-box/fake_sing_box.h"
#include "core/proc/isolated_main.h"

namespace {
// Adapters and control ports live in a network namespace of this test program.
const auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new vesk::testing::IsolatedNetwork);
}  // namespace

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using nlohmann::json;

// The fake sing-box running the real adapter configuration with the lost mode.
class RunningAdapter {
 public:
  // A constructor cannot return an error, so build, start and wait failures end up in problem_.
  // Tests check problem() first, because the later calls need a running process.
  RunningAdapter(const std::string& tun, json switches = json::object()) : fake_(std::move(switches)), tun_(tun) {
    auto port = freePort();
    auto secret = randHex(16);
    if (!port || !secret) return;
    port_ = *port;
    secret_ = *secret;
    auto cfg = BuildSingBox(testing::lostModeOptions(tun, port_, secret_));
    if (!cfg) {
      problem_ = cfg.error().message();
      return;
    }
    auto p = fake_.start(*cfg);
    if (!p) {
      problem_ = p.error().message();
      return;
    }
    proc_ = *p;
    // Reads proc_ through this, so proc_ has to be assigned before the wait starts.
    auto alive = [this] { return proc_->Alive(); };
    // An open control port does not show that the interface exists, so the adapter is waited for
    // separately, and only after the port answers.
    if (auto st = waitTCP(Context(), strf("127.0.0.1:%d", port_), 5s, alive); !st) problem_ = st.error().message();
    else if (!testing::waitTun(tun, true)) problem_ = "adapter not up";
  }
  // The destructor body runs before the members are destroyed, so the process is stopped while
  // fake_ still exists.
  ~RunningAdapter() { Proc::Stop(proc_, 2s); }

  const std::string& problem() const { return problem_; }
  // Each call builds a new client. Hooks set on one are not seen by the next, so tests that
  // install a clock keep the pointer.
  std::shared_ptr<tunMode> mode() const { return std::make_shared<tunMode>(port_, secret_); }
  std::shared_ptr<tunMode> modeWithSecret(const std::string& s) const { return std::make_shared<tunMode>(port_, s); }
  const testing::FakeSingBox& fake() const { return fake_; }
  const std::shared_ptr<Proc>& proc() const { return proc_; }
  const std::string& tun() const { return tun_; }

 private:
  testing::FakeSingBox fake_;
  std::string tun_;
  int port_ = 0;
  std::string secret_;
  std::shared_ptr<Proc> proc_;
  std::string problem_;
};

// A log callback that keeps its lines.
struct Lines {
  // Guards the callback's writes. The tests read lines without it, once the calls that log have
  // returned.
  std::mutex mu;
  std::vector<std::string> lines;
  // The callback holds a pointer to this object, so Lines must outlive the session that logs
  // through it.
  logx::LogFn fn() {
    return [this](const std::string& m) {
      std::lock_guard g(mu);
      lines.push_back(m);
    };
  }
};

TEST(TunModePrepare, GivesAFreshPortAndSecretTheAdapterConfigurationAccepts) {
  auto a = prepareTunMode();
  auto b = prepareTunMode();
  ASSERT_TRUE(a && b);
  EXPECT_GT((*a)->port, 0);
  // 32 lowercase hex digits are 16 bytes, the same size RunningAdapter asks of randHex.
  EXPECT_TRUE(std::regex_match((*a)->secret, std::regex("[0-9a-f]{32}"))) << (*a)->secret;
  EXPECT_NE((*a)->secret, (*b)->secret);
  // Port and secret are sent through the real builder and read back from its JSON, so a value it
  // refuses or alters shows up here.
  auto cfg = BuildSingBox(testing::lostModeOptions("utun209", (*a)->port, (*a)->secret));
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto api = json::parse(*cfg)["experimental"]["clash_api"];
  EXPECT_EQ(api["external_controller"], strf("127.0.0.1:%d", (*a)->port));
  EXPECT_EQ(api["secret"], (*a)->secret);
}

TEST(TunModeRequest, SpeaksToTheControlInterfaceWithTheBearerSecret) {
  RunningAdapter a("utun210");
  ASSERT_EQ(a.problem(), "");
  auto m = a.mode();
  // The mode is read before the PATCH as well, so "lost" afterwards can only come from the change.
  auto mode = m->current();
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(*mode, "tunnel");

  // PATCH: 204 with no body counts as success.
  const std::string body = R"({"mode":"lost"})";
  auto patched = m->request("PATCH", &body);
  ASSERT_TRUE(patched) << patched.error().message();
  EXPECT_EQ(*patched, "");
  auto after = m->current();
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "lost");

  auto events = a.fake().events();
  int patches = 0;
  for (const auto& e : events) {
    // The fake records other events too; only requests carry the fields checked below.
    if (e.value("event", "") != "request") continue;
    EXPECT_TRUE(e.value("auth", false));
    EXPECT_EQ(e.value("path", ""), "/configs");
    if (e.value("method", "") == "PATCH") {
      ++patches;
      EXPECT_EQ(e.value("content_type", ""), "application/json");
      // Compared as parsed JSON, so spacing in the body does not matter.
      EXPECT_EQ(json::parse(e.value("body", "")), json({{"mode", "lost"}}));
    } else {
      EXPECT_EQ(e.value("content_type", ""), "");
    }
  }
  // The two current() calls are the GETs around it, so the explicit request() must account for the
  // only PATCH.
  EXPECT_EQ(patches, 1);
}

TEST(TunModeRequest, IgnoresProxiesFromTheEnvironment) {
  RunningAdapter a("utun208");
  ASSERT_EQ(a.problem(), "");
  auto closed = freePort();
  ASSERT_TRUE(closed);
  // Nothing listens on this port: a client that honoured the variables would fail to connect,
  // while a direct one still reads the mode.
  std::string proxy = strf("http://127.0.0.1:%d", *closed);
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::setenv(v, proxy.c_str(), 1);
  auto mode = a.mode()->current();
  // Cleared before the assertion, since a failing ASSERT returns from the test and would leave the
  // variables set for the tests after it.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(mode) << mode.error().message();
  EXPECT_EQ(*mode, "tunnel");
}

TEST(TunModeRequest, WrongSecretIsAnHTTPStatusError) {
  RunningAdapter a("utun211");
  ASSERT_EQ(a.problem(), "");
  // The wrong secret has the right length and alphabet, so the refusal concerns its value and not
  // its form.
  auto r = a.modeWithSecret("0123456789abcdef0123456789abcdef")->current();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "управление адаптером: HTTP 401");
}

TEST(TunModeRequest, AnswerIsCutAt64KiBBeforeDecoding) {
  // The fake pads inside the object, ahead of "mode": an answer of exactly the
  // cap decodes, one byte more loses the end of the object to the cut.
  for (auto [size, decodes] : {std::pair{size_t(65536), true}, std::pair{size_t(65537), false}}) {
    RunningAdapter a("utun212", json{{"pad_answer", size}});
    ASSERT_EQ(a.problem(), "");
    auto body = a.mode()->request("GET");
    ASSERT_TRUE(body) << body.error().message();
    // Both rounds yield 65536 bytes: the whole answer first, then 65537 less its last byte. The
    // cut is no error for request(); only current(), which decodes, fails on it.
    EXPECT_EQ(body->size(), kModeAnswerCap) << size;
    auto mode = a.mode()->current();
    EXPECT_EQ(bool(mode), decodes) << size;
  }
}

TEST(TunModeRequest, SilentControlInterfaceEndsAtTheRequestLimit) {
  RunningAdapter a("utun213", json{{"silent", true}});
  ASSERT_EQ(a.problem(), "");
  TimePoint start = SteadyClock::now();
  auto r = a.mode()->current();
  auto took = SteadyClock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isTimeout()) << r.error().message();
  // The lower bound shows that the wait ran to its limit instead of failing at once, with 50 ms of
  // slack for timers. The upper bound leaves 2 s for a slow machine.
  EXPECT_GE(took, kModeRequestLimit - 50ms);
  EXPECT_LT(took, kModeRequestLimit + 2s);
}

TEST(TunModeApply, FailuresCarryTheStatusOrTheModeFound) {
  {
    RunningAdapter a("utun214", json{{"patch_status", 500}});
    ASSERT_EQ(a.problem(), "");
    auto st = a.mode()->apply("lost");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "управление адаптером: HTTP 500");
  }
  {
    // Here the PATCH itself is accepted but the mode stays "tunnel", so apply() can only notice by
    // reading the mode back.
    RunningAdapter a("utun215", json{{"patch_ignored", true}});
    ASSERT_EQ(a.problem(), "");
    auto st = a.mode()->apply("lost");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "управление адаптером: режим \"tunnel\" вместо \"lost\"");
  }
}

TEST(TunModeApply, SetReplacesTheExchange) {
  // Port 0: any HTTP exchange would fail.
  tunMode m(0, "0123456789abcdef0123456789abcdef");
  std::vector<std::string> asked;
  m.set = [&](const std::string& mode) -> Status {
    asked.push_back(mode);
    return ok();
  };
  // Success also shows that no mode is read back when set is installed, as that would need port 0
  // to answer.
  ASSERT_TRUE(m.apply("lost"));
  EXPECT_EQ(asked, std::vector<std::string>{"lost"});
}

// A clock that moves only when ready sleeps.
struct FakeClock {
  std::atomic<int64_t> ns{0};
  int sleeps = 0;
  // The hooks point into this clock, so it must still exist at the last call of ready() on m.
  void install(tunMode& m) {
    m.now = [this] { return TimePoint(std::chrono::nanoseconds(ns.load())); };
    // Time advances by the full pause even when cancelled; the false result is what tells ready()
    // to stop waiting.
    m.sleep = [this](const Context& ctx, Duration d) {
      ++sleeps;
      ns += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
      return !ctx.done();
    };
  }
  Duration elapsed() const { return std::chrono::nanoseconds(ns.load()); }
};

TEST(TunModeReady, StartingInAnotherModeFailsAfterFourSeconds) {
  RunningAdapter a("utun216", json{{"start_mode", "lost"}});
  ASSERT_EQ(a.problem(), "");
  auto m = a.mode();
  // Real time spent on requests is not counted by this clock, so the number of questions depends
  // on the pauses alone.
  FakeClock clock;
  clock.install(*m);
  auto st = m->ready(Context(), [&] { return a.proc()->Alive(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "управление адаптером: начальный режим \"lost\"");
  EXPECT_GE(clock.elapsed(), kModeReadyLimit);
  // The wait may pass the limit by at most one pause, here by up to 100 ms beyond 4 s.
  EXPECT_LT(clock.elapsed(), kModeReadyLimit + kModeReadyPoll + 1ms);
  // One question every 100 ms for 4 s, and the last one at the deadline.
  EXPECT_EQ(a.fake().requests("GET"), 41);
}

TEST(TunModeReady, AnswersAtOnceInTunnelMode) {
  RunningAdapter a("utun217");
  ASSERT_EQ(a.problem(), "");
  auto m = a.mode();
  FakeClock clock;
  clock.install(*m);
  ASSERT_TRUE(m->ready(Context(), [&] { return a.proc()->Alive(); }));
  // No pause at all means the first question is asked before any waiting.
  EXPECT_EQ(clock.sleeps, 0);
}

TEST(TunModeReady, StopsWithThePendingErrorWhenTheProgramEndsOrTheCallerCancels) {
  auto port = freePort();
  ASSERT_TRUE(port);
  {
    tunMode m(*port, "0123456789abcdef0123456789abcdef");
    FakeClock clock;
    clock.install(m);
    // The program counts as ended from the start, yet the error names the address: one question is
    // asked before the check, and no pause follows.
    auto st = m.ready(Context(), [] { return false; });
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(strf("127.0.0.1:%d", *port)));
    EXPECT_EQ(clock.sleeps, 0);
  }
  {
    tunMode m(*port, "0123456789abcdef0123456789abcdef");
    FakeClock clock;
    clock.install(m);
    Context ctx = Context().withCancel();
    int calls = 0;
    auto st = m.ready(ctx, [&] {
      // Cancels between a failed question and its pause. Checks 1 and 2 lead to pauses that return
      // true, check 3 to one that returns false, hence three of each.
      if (++calls == 3) ctx.cancel();
      return true;
    });
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().isCanceled()) << "the pending error is the control interface's, not the cancellation";
    EXPECT_THAT(st.error().message(), HasSubstr(strf("127.0.0.1:%d", *port)));
    // The third pause sees the cancellation and ends the wait.
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_EQ(calls, 3);
  }
}

TEST(SessionLostMode, EnterTwiceSendsOnePatchAndLeaveReturnsToTunnel) {
  RunningAdapter a("utun218");
  ASSERT_EQ(a.problem(), "");
  Lines log;
  TunSession s{a.mode(), a.proc(), a.tun(), log.fn()};
  EXPECT_TRUE(enterLost(s));
  // Answered from the session's record: the adapter is already in "lost", so the PATCH count stays
  // at 1.
  EXPECT_TRUE(enterLost(s));
  EXPECT_EQ(a.fake().requests("PATCH"), 1);
  EXPECT_EQ(*s.mode->current(), "lost");

  ASSERT_TRUE(leaveLost(s));
  EXPECT_EQ(*s.mode->current(), "tunnel");
  EXPECT_EQ(a.fake().requests("PATCH"), 2);
  // Not lost any more: nothing to send.
  ASSERT_TRUE(leaveLost(s));
  EXPECT_EQ(a.fake().requests("PATCH"), 2);
  // Four calls leave two lines, because the repeated enter and the repeated leave log nothing.
  EXPECT_EQ(log.lines, (std::vector<std::string>{
                           "адаптер удержан: выбранные программы заблокированы, остальные идут напрямую",
                           "адаптер: трафик возвращён в туннель"}));
}

TEST(SessionLostMode, AfterAFailedEnterLeaveFailsWithoutARequest) {
  RunningAdapter a("utun219", json{{"patch_status", 503}});
  ASSERT_EQ(a.problem(), "");
  Lines log;
  TunSession s{a.mode(), a.proc(), a.tun(), log.fn()};
  EXPECT_FALSE(enterLost(s));
  // Counts requests of all methods after the failed enter, so a GET sent by the later calls would
  // be noticed too.
  int before = a.fake().requests();
  auto st = leaveLost(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "управление адаптером недоступно");
  // Broken is final: enter answers false at once as well.
  EXPECT_FALSE(enterLost(s));
  EXPECT_EQ(a.fake().requests(), before);
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "адаптер: режим защиты программ включить не удалось: управление адаптером: HTTP 503"});
}

TEST(SessionLostMode, FailedLeaveIsReturnedAndBreaksTheRecord) {
  auto mode = std::make_shared<tunMode>(0, "0123456789abcdef0123456789abcdef");
  int calls = 0;
  mode->set = [&](const std::string& m) -> Status {
    ++calls;
    if (m == "tunnel") return fail(Error("управление адаптером: HTTP 502"));
    return ok();
  };
  // Neither the program nor a log callback is needed to enter or leave; both are null here.
  TunSession s{mode, nullptr, "utun9", nullptr};
  EXPECT_TRUE(enterLost(s));
  auto st = leaveLost(s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "управление адаптером: HTTP 502");
  EXPECT_FALSE(enterLost(s));
  EXPECT_EQ(leaveLost(s).error().message(), "управление адаптером недоступно");
  // One call for "lost" and one for the failing "tunnel"; the enter and leave after that are
  // refused without reaching set.
  EXPECT_EQ(calls, 2);
}

TEST(SessionLostMode, WithoutARecordEnterIsFalseAndLeaveIsNothing) {
  TunSession s;
  EXPECT_FALSE(enterLost(s));
  // With no mode recorded there is nothing to undo, so leaving succeeds.
  EXPECT_TRUE(leaveLost(s));
}

TEST(HoldTun, DecidesFromTheFlagsTheAdapterAndItsProgram) {
  RunningAdapter a("utun220");
  ASSERT_EQ(a.problem(), "");
  // The adapter probe is a parameter of holdTun: up asks the system about the real interface, down
  // pretends it is gone.
  auto up = [](const std::string& n) { return TunUp(n); };
  auto down = [](const std::string&) { return false; };

  TunSession s{a.mode(), a.proc(), a.tun(), nullptr};
  // Block on loss off: never kept, even with the adapter up.
  EXPECT_FALSE(holdTun(s, false, false, up));
  EXPECT_FALSE(holdTun(s, false, true, up));
  EXPECT_FALSE(holdTun(s, true, false, down));
  // Without a program the answer is false even though the adapter is up and whole-network blocking
  // is on.
  TunSession noProgram{a.mode(), nullptr, a.tun(), nullptr};
  EXPECT_FALSE(holdTun(noProgram, true, true, up));
  // Whole-network blocking keeps the adapter as it is.
  EXPECT_TRUE(holdTun(s, true, true, up));
  EXPECT_EQ(a.fake().requests("PATCH"), 0);
  // Program blocking switches it to "lost".
  EXPECT_TRUE(holdTun(s, true, false, up));
  EXPECT_EQ(a.fake().requests("PATCH"), 1);
  // Program blocking has to switch the mode, which is impossible without a control client, so the
  // adapter is not kept.
  TunSession noMode{nullptr, a.proc(), a.tun(), nullptr};
  EXPECT_FALSE(holdTun(noMode, true, false, up));

  // Once the program has ended, nothing is kept.
  a.proc()->Stop(2s);
  // The probe claims the adapter is up, so the refusal can only come from the ended program.
  EXPECT_FALSE(holdTun(s, true, true, [](const std::string&) { return true; }));
}

}  // namespace
}  // namespace vesk::core
