/*
 * Checks the engine's published state, its attempt numbering and its shutdown, then the state type
 * itself and its JSON form. Connect hands a request to an attempt task, which two of the tests
 * replace with a function that holds until its context is done. State changes go through set()
 * with an attempt number, and a change from a superseded attempt is refused. Accepted changes
 * raise the revision and reach subscribers through their queues. The last two tests need no
 * engine: they work on the wire names and on State values directly.
 */
#include <malloc.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/config/profiles.h"
#include "core/engine.h"
#include "core/proc/ports.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {
// Builds a request that connect accepts, with the direct domains absent and no programs excluded,
// so that a test spells out only the profile, the expected countries and the kill switch.
ConnectRequest request(std::string profile, std::vector<std::string> expect = {}, bool kill = false) {
  ConnectRequest r;
  r.config = vesk::core::testing::minimalProfile();
  r.profile = std::move(profile);
  r.expect = std::move(expect);
  r.kill = kill;
  r.exclusions = {std::nullopt, std::vector<std::string>{}};
  return r;
}
}  // namespace

TEST(Engine, SubscriberGetsCurrentStateFirstAndNewestLast) {
  auto e = Engine::NewEngine({});
  EXPECT_EQ(e->options().TunName, "VESK");
  EXPECT_EQ(e->options().MaxRetries, 3);
  EXPECT_EQ(e->options().HealthEvery, 15s);

  auto sub = e->Subscribe();
  // Subscribing has already queued the current state. Taking it out here also leaves the queue
  // empty, so that the count below covers only the changes that follow.
  auto first = sub.queue->tryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, EngineStatus::Idle);
  EXPECT_EQ(first->Revision, 0u);

  // Twenty changes give revisions 1 to 20, but the queue keeps 16 and drops the oldest. Revisions
  // 1 to 4 are lost, 5 is at the front and 20 at the back, so a slow reader still ends on the
  // newest state.
  for (int i = 1; i <= 20; ++i) e->set(0, [&](State& s) { s.Retry = i; });
  std::vector<State> got;
  while (auto s = sub.queue->tryPop()) got.push_back(*s);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front().Revision, 5u);
  EXPECT_EQ(got.back().Revision, 20u);
  EXPECT_EQ(got.back().Retry, 20);

  sub.cancel();
  // The loop above drained the queue, so a state found after this change could only have been
  // delivered despite the cancel.
  e->set(0, [](State& s) { s.Retry = 99; });
  EXPECT_FALSE(sub.queue->tryPop());
}

TEST(Engine, SubscriptionCancelledAfterTheEngineIsGoneTouchesNothing) {
  // Freed memory is overwritten, so a cancel that reached into the destroyed
  // engine (its mutex and subscriber set) would fail or hang here.
  ::mallopt(M_PERTURB, 0x5a);
  auto e = Engine::NewEngine({});
  auto sub = e->Subscribe();
  auto other = e->Subscribe();
  // Shows that the reset really destroys the engine. If a subscription kept it alive, the cancels
  // below would run against a living engine and prove nothing.
  std::weak_ptr<Engine> weak = e;
  e.reset();
  ASSERT_TRUE(weak.expired());
  sub.cancel();
  other.cancel();
  ::mallopt(M_PERTURB, 0);
  // The queue itself stays usable by its holder.
  EXPECT_TRUE(sub.queue->tryPop());
}

TEST(Engine, SupersededAttemptChangesAreDropped) {
  std::atomic<bool> release{false};
  std::atomic<int64_t> seen{0};
  EngineSeams seams;
  // The lambda captures locals by reference. They are declared before the engine, so they are
  // destroyed after it and the task can still use them while the engine winds down.
  seams.runOverride = [&](const AttemptRequest& req) {
    seen = req.attempt;
    while (!req.ctx.done()) std::this_thread::sleep_for(1ms);
  };
  auto e = Engine::NewEngine({}, std::move(seams));
  auto n1 = e->connect(request("A", {"FR"}));
  ASSERT_TRUE(n1);
  EXPECT_EQ(*n1, 1);
  State s = e->state();
  EXPECT_EQ(s.Status, EngineStatus::Connecting);
  EXPECT_EQ(s.Stage, EngineStage::Prepare);
  EXPECT_EQ(s.Profile, "A");
  EXPECT_EQ(s.Expect, std::vector<std::string>{"FR"});

  // A second connect without a disconnect replaces the running attempt and takes the next number,
  // which makes attempt 1 stale.
  auto n2 = e->connect(request("B"));
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n2, 2);
  uint64_t rev = e->state().Revision;
  // The return value tells whether the change was applied. The stale number 1 leaves both the
  // revision and the status as they were, while the current number 2 is accepted below.
  EXPECT_FALSE(e->set(1, [](State& st) { st.Status = EngineStatus::Connected; }));
  EXPECT_EQ(e->state().Revision, rev);
  EXPECT_EQ(e->state().Status, EngineStatus::Connecting);
  EXPECT_TRUE(e->set(2, [](State& st) { st.Stage = EngineStage::Core; }));
  EXPECT_EQ(e->state().Attempt, 2);
}

TEST(Engine, DisconnectPublishesDisconnectingThenIdleAfterTheTaskEnded) {
  std::atomic<bool> torndown{false};
  EngineSeams seams;
  seams.runOverride = [&](const AttemptRequest& req) {
    while (!req.ctx.done()) std::this_thread::sleep_for(1ms);
    // Stands for teardown work after the stop request. The flag is set as the task's last act, so
    // finding it true right after Disconnect shows that the call waited for the task to end, not
    // merely for the stop signal.
    std::this_thread::sleep_for(20ms);
    torndown = true;
  };
  auto e = Engine::NewEngine({}, std::move(seams));
  ASSERT_TRUE(e->connect(request("A", {}, true)));
  // Subscribing after connect puts the connecting state first in the queue. It is discarded, so
  // the next one popped must be the first that Disconnect published.
  auto sub = e->Subscribe();
  sub.queue->tryPop();
  e->Disconnect();
  EXPECT_TRUE(torndown);
  auto d = sub.queue->tryPop();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, EngineStatus::Disconnecting);
  auto idle = sub.queue->tryPop();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Status, EngineStatus::Idle);
  // Idle keeps the number of the last attempt but clears its profile.
  EXPECT_EQ(idle->Attempt, 1);
  EXPECT_TRUE(idle->Profile.empty());

  // With no attempt running: idle again, with a new revision.
  e->Disconnect();
  auto again = sub.queue->tryPop();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Revision, idle->Revision + 1);

  e->Shutdown();
  auto bad = request("A");
  bad.exclusions.push_back(std::vector<std::string>{});  // invalid as well: the shutdown wins
  auto refused = e->connect(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "internal: служба останавливается");
  EXPECT_EQ(ErrorCode(refused.error()), "internal");
}

// The signal holds at most one pending request: two calls to Recheck before anyone takes it leave
// a single take, and the second take finds nothing.
TEST(Engine, RecheckAbsorbsRepeats) {
  auto e = Engine::NewEngine({});
  e->Recheck();
  e->Recheck();
  EXPECT_TRUE(e->recheckSignal().tryTake());
  EXPECT_FALSE(e->recheckSignal().tryTake());
}

// The order is fixed: the lines given to setDiag, then the switch statistics, then the log. The
// log line is searched rather than compared, so text the logger may add around the message does
// not matter.
TEST(Engine, DiagnosticsEndWithTheLogTail) {
  auto log = logx::Logger::New("", 1 << 20);
  Options o;
  o.Log = log;
  auto e = Engine::NewEngine(o);
  e->setDiag({"core: line 1"});
  e->addSwitchStat("switch ms=120");
  log->print("служба готова");
  auto d = e->Diagnostics();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0], "core: line 1");
  EXPECT_EQ(d[1], "switch ms=120");
  EXPECT_NE(d[2].find("служба готова"), std::string::npos);
}

// The code is the text before the colon, or the whole message when there is none, and an absent
// error gives an empty code. The flag passed to localChannelFailure selects between two codes.
TEST(Engine, ErrorCodeAndFailures) {
  EXPECT_EQ(ErrorCode(std::nullopt), "");
  EXPECT_EQ(ErrorCode(Error("config_invalid: неверные исключения")), "config_invalid");
  EXPECT_EQ(ErrorCode(Error("без двоеточия")), "без двоеточия");
  EXPECT_EQ(localChannelFailure(Error("x"), true).code, "local_channel_unavailable");
  EXPECT_EQ(localChannelFailure(Error("x"), false).code, "internal");
  EXPECT_EQ(localChannelFailure(Error("x"), false).msg, "локальный канал недоступен");
  Error portTimeout = errPortTimeout();
  // The timeout is still recognised after context is added to it. It gives core_start_timeout only
  // together with a true flag: the same timeout with false, or another error with true, gives
  // core_start.
  EXPECT_EQ(coreReadinessFailure(portTimeout.context("ядро"), true).code, "core_start_timeout");
  EXPECT_EQ(coreReadinessFailure(portTimeout, false).code, "core_start");
  EXPECT_EQ(coreReadinessFailure(Error("процесс завершился"), true).code, "core_start");
}

// Each name is checked in both directions, so a value that is written but cannot be read back
// fails here.
TEST(EngineState, WireNamesAreTheClientsSpellingBothWays) {
  const std::pair<EngineStatus, const char*> statuses[] = {
      {EngineStatus::Idle, "idle"},
      {EngineStatus::Connecting, "connecting"},
      {EngineStatus::Connected, "connected"},
      {EngineStatus::Reconnecting, "reconnecting"},
      {EngineStatus::Disconnecting, "disconnecting"},
      {EngineStatus::Error, "error"},
      {EngineStatus::Offline, "offline"},
  };
  for (const auto& [value, name] : statuses) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wireName(value), name);
    EXPECT_EQ(statusFromWire(name), value);
  }
  // No stage is spelled as the empty string and reads back as None. A status has no such spelling,
  // so an empty status is refused below.
  const std::pair<EngineStage, const char*> stages[] = {
      {EngineStage::None, ""},          {EngineStage::Prepare, "prepare"},
      {EngineStage::Core, "core"},      {EngineStage::Server, "server"},
      {EngineStage::Tun, "tun"},        {EngineStage::Verify, "verify"},
      {EngineStage::SwitchPrepare, "switch-prepare"}, {EngineStage::SwitchVerify, "switch-verify"},
  };
  for (const auto& [value, name] : stages) {
    SCOPED_TRACE(name);
    EXPECT_EQ(wireName(value), name);
    EXPECT_EQ(stageFromWire(name), value);
  }
  // A misspelling is no status and no stage, and a state carrying one is refused.
  EXPECT_FALSE(statusFromWire("conected"));
  EXPECT_FALSE(statusFromWire(""));
  // Matching is exact, including case. One unknown name refuses the whole state: "tunnel" is not
  // taken for "tun", and no default is put in its place.
  EXPECT_FALSE(stageFromWire("Verify"));
  EXPECT_FALSE(stateFromJSON(nlohmann::json::parse(R"({"revision":1,"status":"conected","attempt":1})")));
  EXPECT_FALSE(stateFromJSON(nlohmann::json::parse(R"({"revision":1,"status":"connecting","stage":"tunnel"})")));
}

// Each named state change from one busy state, in the JSON clients read.
TEST(EngineState, NamedChangesWriteExactlyTheirFields) {
  // Nearly every field is filled with a distinct value, so a change that clears or overwrites a
  // field it should leave alone shows up in the JSON.
  State busy;
  busy.Revision = 7;
  busy.Status = EngineStatus::Connected;
  busy.Attempt = 3;
  busy.Stage = EngineStage::Verify;
  busy.Profile = "P";
  busy.Since = 1000;
  busy.Exit = ExitInfo{"DE", "198.51.x.x", "203.0.x.x"};
  busy.Error = StateError{"core_crashed", "m"};
  busy.Retry = 2;
  busy.Expect = {"DE"};
  // The direct address is empty, so directIp must be missing from the JSON wherever this exit is
  // used.
  const ExitInfo nl{"NL", "192.0.x.x", ""};
  const StateError noNet{"no_internet", "нет доступа в интернет"};
  struct Change {
    const char* name;
    std::function<void(State&)> apply;
    const char* json;
  };
  // Empty and zero optional fields are left out of the JSON, while revision, status and attempt
  // are written even when zero. Idle and started build a new state, hence revision 0; the others
  // edit the busy one and keep 7. For example, attemptSucceeded receives 2000 but keeps since at
  // 1000 because a time was already set, and it drops the stage, the error and the retry count. By
  // contrast, switchConfirmed replaces the time with 3000 and keeps the error.
  const Change cases[] = {
      {"idle", [](State& s) { s = State::idle(); }, R"({"revision":0,"status":"idle","attempt":0})"},
      {"started", [](State& s) { s = State::started(4, "Q", {"NL"}); },
       R"({"revision":0,"status":"connecting","attempt":4,"stage":"prepare","profile":"Q","expect":["NL"]})"},
      {"switchQueued", [](State& s) { s.switchQueued(5); },
       R"({"revision":7,"status":"connecting","attempt":5,"stage":"switch-prepare","switching":true,"profile":"P",)"
       R"("since":1000,"exit":{"loc":"DE","ip":"198.51.x.x","directIp":"203.0.x.x"},"retry":2,"expect":["DE"]})"},
      {"stepTo", [](State& s) { s.stepTo(EngineStage::Tun); },
       R"({"revision":7,"status":"connected","attempt":3,"stage":"tun","profile":"P","since":1000,)"
       R"("exit":{"loc":"DE","ip":"198.51.x.x","directIp":"203.0.x.x"},"error":{"code":"core_crashed","message":"m"},)"
       R"("retry":2,"expect":["DE"]})"},
      {"attemptSucceeded", [&](State& s) { s.attemptSucceeded(nl, 2000); },
       R"({"revision":7,"status":"connected","attempt":3,"profile":"P","since":1000,"exit":{"loc":"NL","ip":"192.0.x.x"},)"
       R"("expect":["DE"]})"},
      {"quickRetry", [](State& s) { s.quickRetry(3, true); },
       R"({"revision":7,"status":"reconnecting","attempt":3,"profile":"P","since":1000,)"
       R"("exit":{"loc":"DE","ip":"198.51.x.x","directIp":"203.0.x.x"},"error":{"code":"core_crashed","message":"m"},)"
       R"("retry":3,"expect":["DE"],"blocked":true})"},
      {"recoveryWait", [](State& s) { s.recoveryWait(StateError{"tun_failed", "t"}, false); },
       R"({"revision":7,"status":"reconnecting","attempt":3,"profile":"P","error":{"code":"tun_failed","message":"t"},)"
       R"("retry":2,"expect":["DE"]})"},
      {"finalFailure offline", [&](State& s) { s.finalFailure(noNet, true); },
       R"({"revision":7,"status":"offline","attempt":3,"profile":"P",)"
       R"("error":{"code":"no_internet","message":"нет доступа в интернет"},"retry":2,"expect":["DE"],"blocked":true})"},
      {"finalFailure error", [](State& s) { s.finalFailure(StateError{"verify_failed", "v"}, false); },
       R"({"revision":7,"status":"error","attempt":3,"profile":"P","error":{"code":"verify_failed","message":"v"},)"
       R"("retry":2,"expect":["DE"]})"},
      {"connectionLost", [](State& s) { s.connectionLost(); },
       R"({"revision":7,"status":"reconnecting","attempt":3,"profile":"P","since":1000,)"
       R"("error":{"code":"core_crashed","message":"m"},"retry":2,"expect":["DE"]})"},
      {"firstRetryAfterLoss", [](State& s) { s.firstRetryAfterLoss(true); },
       R"({"revision":7,"status":"reconnecting","attempt":3,"stage":"verify","profile":"P","since":1000,)"
       R"("error":{"code":"core_crashed","message":"m"},"retry":1,"expect":["DE"],"blocked":true})"},
      {"healthPassed", [](State& s) { s.healthPassed(); },
       R"({"revision":7,"status":"connected","attempt":3,"profile":"P","since":1000,)"
       R"("exit":{"loc":"DE","ip":"198.51.x.x","directIp":"203.0.x.x"},"error":{"code":"core_crashed","message":"m"},)"
       R"("retry":2,"expect":["DE"]})"},
      {"switchConfirmed", [&](State& s) { s.switchConfirmed("Q", {"NL"}, 3000, nl); },
       R"({"revision":7,"status":"connected","attempt":3,"profile":"Q","since":3000,"exit":{"loc":"NL","ip":"192.0.x.x"},)"
       R"("error":{"code":"core_crashed","message":"m"},"retry":2,"expect":["NL"]})"},
      {"switchAbandoned", [&](State& s) { s.switchAbandoned("R", {}, nl, StateError{"server_unreachable", "x"}); },
       R"({"revision":7,"status":"connected","attempt":3,"switchError":{"code":"server_unreachable","message":"x"},)"
       R"("profile":"R","since":1000,"exit":{"loc":"NL","ip":"192.0.x.x"},"error":{"code":"core_crashed","message":"m"},)"
       R"("retry":2})"},
      {"disconnecting", [](State& s) { s.disconnecting(); },
       R"({"revision":7,"status":"disconnecting","attempt":3,"profile":"P","since":1000,)"
       R"("exit":{"loc":"DE","ip":"198.51.x.x","directIp":"203.0.x.x"},"retry":2,"expect":["DE"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    State s = busy;
    c.apply(s);
    // The comparison is on text, so the order of the keys counts as well as their values.
    EXPECT_EQ(toJSON(s).dump(), c.json);
    // Goes through text and back. Fields left out of the JSON must return as their defaults, or
    // the states would differ.
    auto back = stateFromJSON(nlohmann::json::parse(toJSON(s).dump()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
  // The health check's two changes apply only from their own states.
  State s = busy;
  // With the stage cleared, the copy is plainly connected and the health check applies. Its
  // failure moves the state to reconnecting at the verify stage, where the check no longer applies
  // but recovery does.
  s.Stage = EngineStage::None;
  EXPECT_TRUE(s.healthCheckApplies());
  s.healthFailed();
  EXPECT_EQ(s.Status, EngineStatus::Reconnecting);
  EXPECT_EQ(s.Stage, EngineStage::Verify);
  EXPECT_FALSE(s.healthCheckApplies());
  EXPECT_TRUE(s.healthRecoveryApplies());
  // A switch in progress also rules out recovery, even though status and stage still fit.
  s.Switching = true;
  EXPECT_FALSE(s.healthRecoveryApplies());
}
