// The attempt task's decisions, with the attempt, the supervision and the waits
// replaced: what is published for a first failure, a success, a loss and the
// recovery that follows.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "core/config/profiles.h"
#include "core/engine.h"
#include "core/session/session.h"
#include "support/eventually.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {

// The profile and its name are fixed, so tests differ only in their scripts and seams.
ConnectRequest request() {
  ConnectRequest r;
  r.config = vesk::core::testing::minimalProfile();
  r.profile = "P";
  r.exclusions = {std::nullopt, std::vector<std::string>{}};
  return r;
}

// Only the location of the proxy exit varies; both addresses and the direct location stay fixed.
// LossRetriesThenRecoversKeepingSince compares against these values in their masked form.
std::shared_ptr<session> liveSession(const std::string& loc) {
  auto s = std::make_shared<session>();
  s->proxy = Trace{.IP = "198.51.100.20", .Loc = loc, .Via = kViaSystem};
  s->direct = Trace{.IP = "203.0.113.10", .Loc = "RU", .Via = kViaDirect};
  return s;
}

// Waits until the engine publishes a state that satisfies `pred`.
State waitFor(Engine& e, const std::function<bool(const State&)>& pred) {
  // 2000 polls with 2 ms sleeps give the engine at least four seconds. Polling samples the state,
  // so one that comes and goes between two polls can be missed. On a timeout the failure is
  // recorded but the test runs on with the last state.
  for (int i = 0; i < 2000; ++i) {
    State s = e.state();
    if (pred(s)) return s;
    std::this_thread::sleep_for(2ms);
  }
  ADD_FAILURE() << "state not reached; last " << toJSON(e.state()).dump();
  return e.state();
}

// Outcomes the fake attempt hands out in order: a location for a success, or a
// failure code.
struct Script {
  // Guards the queue, which the engine's task pops. `calls` is atomic because tests read it
  // without this lock.
  std::mutex mu;
  std::deque<std::string> outcomes;
  std::atomic<int> calls{0};
  Engine::StartResult next() {
    std::lock_guard g(mu);
    ++calls;
    // A script that has run out keeps failing as unreachable, so an unexpected extra attempt shows
    // up in `calls` and never reads an empty queue.
    std::string o = outcomes.empty() ? "server_unreachable" : outcomes.front();
    if (!outcomes.empty()) outcomes.pop_front();
    // Length tells the two kinds apart: "DE" has two characters and becomes a session,
    // "core_crashed" is longer and becomes a failure with that code.
    if (o.size() == 2) return {liveSession(o), std::nullopt};
    return {nullptr, failure{o, "сбой " + o}};
  }
};

}  // namespace

TEST(Run, FirstAttemptFailureIsFinal) {
  for (const auto& [code, status] : std::vector<std::pair<std::string, EngineStatus>>{
           {"server_unreachable", EngineStatus::Error},
           {"no_internet", EngineStatus::Offline},
           {"core_missing", EngineStatus::Error}}) {
    SCOPED_TRACE(code);
    std::shared_ptr<Engine> e;
    EngineSeams seams;
    Script sc;
    sc.outcomes = {code};
    seams.startOverride = [&](const AttemptRequest&, const std::optional<Trace>&, std::function<void()>,
                            std::shared_ptr<session>) { return sc.next(); };
    e = Engine::NewEngine({}, std::move(seams));
    ASSERT_TRUE(e->connect(request()));
    // Any state but Connecting ends this wait, so it relies on connect() having left Idle by the
    // time it returns.
    State s = waitFor(*e, [](const State& st) { return st.Status != EngineStatus::Connecting; });
    EXPECT_EQ(s.Status, status);
    ASSERT_TRUE(s.Error);
    EXPECT_EQ(s.Error->Code, code);
    EXPECT_EQ(s.Error->Message, "сбой " + code);
    EXPECT_FALSE(s.Blocked);
    // Leaves time for an unwanted retry to raise the call count before it is checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(sc.calls, 1);  // never retried
    e->Disconnect();
    EXPECT_EQ(e->state().Status, EngineStatus::Idle);
  }
}

TEST(Run, LossRetriesThenRecoversKeepingSince) {
  // Declared ahead of the seams because two of them capture it by reference. It is filled in by
  // NewEngine() below, and they use it only once an attempt runs.
  std::shared_ptr<Engine> e;
  EngineSeams seams;
  Script sc;
  // Call 1 connects and is lost. Calls 2 to 4 are the quick retries and fail, calls 5 and 6 fail
  // after recovery waits of 15 s and 30 s, and call 7 connects after the 60 s wait.
  sc.outcomes = {"DE", "server_unreachable", "server_unreachable", "server_unreachable", "server_unreachable",
                 "server_unreachable", "DE"};
  seams.startOverride = [&](const AttemptRequest&, const std::optional<Trace>&, std::function<void()>,
                          std::shared_ptr<session>) { return sc.next(); };
  std::atomic<int> losses{0};
  seams.watchOverride = [&](const Context& ctx, int64_t, const std::shared_ptr<session>&) -> std::string {
    // The first supervision reports a loss at once. Later ones hold until their context ends, so
    // the second connection stays up for the checks.
    if (losses++ == 0) return "ядро Xray завершилось";
    while (!ctx.done()) ctx.sleepFor(1s);
    return "остановлено";
  };
  // The seams fill these lists on the engine's task while the test's thread owns them, so both
  // sides take the lock.
  std::mutex mu;
  std::vector<Duration> sleeps, waits;
  std::vector<int> retries;
  // Records the requested sleep and the retry number published at that moment, then returns true
  // as if the sleep had passed in full.
  seams.retrySleep = [&](const Context&, Duration d) {
    std::lock_guard g(mu);
    sleeps.push_back(d);
    retries.push_back(e->state().Retry);
    return true;
  };
  // Returning at once makes 105 seconds of recovery waits take no time. The checks inside see the
  // state as it stands during the wait: still reconnecting, with the last error shown and no exit.
  seams.recoveryWait = [&](const Context&, Duration d, Signal&, std::function<void()>) {
    std::lock_guard g(mu);
    waits.push_back(d);
    EXPECT_EQ(e->state().Status, EngineStatus::Reconnecting);
    EXPECT_TRUE(e->state().Error);
    EXPECT_FALSE(e->state().Exit);
    return true;
  };

  e = Engine::NewEngine({}, std::move(seams));
  // Subscribed before connecting so that the queue also receives the first connection, which is
  // lost too quickly for polling to catch reliably.
  auto sub = e->Subscribe();
  ASSERT_TRUE(e->connect(request()));
  // Connected alone would also match the first connection, and the seventh call alone is counted
  // before its result is published, so both are required.
  waitFor(*e, [&](const State& st) { return st.Status == EngineStatus::Connected && sc.calls == 7; });
  std::vector<State> seen;
  while (auto st = sub.queue->tryPop()) seen.push_back(*st);
  std::vector<State> connected;
  for (const auto& st : seen)
    if (st.Status == EngineStatus::Connected) connected.push_back(st);
  ASSERT_EQ(connected.size(), 2u);
  ASSERT_TRUE(connected[0].Exit);
  EXPECT_EQ(*connected[0].Exit, (ExitInfo{"DE", "198.51.x.x", "203.0.x.x"}));
  EXPECT_GT(connected[0].Since, 0);
  // The recovery waits forget the connection's start; the new one starts afresh.
  for (const auto& st : seen)
    if (st.Status == EngineStatus::Reconnecting && st.Error) {
      EXPECT_EQ(st.Since, 0);
    }
  // Equality is allowed because, with every wait faked, the whole recovery can fit into one
  // millisecond.
  EXPECT_GE(connected[1].Since, connected[0].Since);
  EXPECT_EQ(connected[1].Retry, 0);
  EXPECT_FALSE(connected[1].Error);
  e->Disconnect();

  std::lock_guard g(mu);
  // The first sleep is `afterLoss`, the next two are quickRetryWait(2) and quickRetryWait(3).
  EXPECT_EQ(sleeps, (std::vector<Duration>{1500ms, 6s, 9s}));
  // The number shown during a sleep is that of the retry about to start, so it begins at 1.
  EXPECT_EQ(retries, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(waits, (std::vector<Duration>{15s, 30s, 60s}));
  EXPECT_EQ(sc.calls, 7);
}

TEST(Run, QuickRetryKeepsSince) {
  std::shared_ptr<Engine> e;
  EngineSeams seams;
  Script sc;
  // One quick retry fails before the next connects through another location. Neither the failure
  // nor the new exit may reset the start time, as no recovery wait was reached.
  sc.outcomes = {"DE", "core_crashed", "NL"};
  seams.startOverride = [&](const AttemptRequest&, const std::optional<Trace>&, std::function<void()>,
                          std::shared_ptr<session>) { return sc.next(); };
  std::atomic<int> watched{0};
  seams.watchOverride = [&](const Context& ctx, int64_t, const std::shared_ptr<session>&) -> std::string {
    if (watched++ == 0) {
      std::this_thread::sleep_for(5ms);  // Since is in milliseconds: make a new one differ
      return "ядро Xray завершилось";
    }
    while (!ctx.done()) ctx.sleepFor(1s);
    return "остановлено";
  };
  seams.retrySleep = [](const Context&, Duration) { return true; };
  e = Engine::NewEngine({}, std::move(seams));
  auto sub = e->Subscribe();
  ASSERT_TRUE(e->connect(request()));
  waitFor(*e, [&](const State& st) { return st.Status == EngineStatus::Connected && sc.calls == 3; });
  std::vector<State> connected;
  while (auto st = sub.queue->tryPop())
    if (st->Status == EngineStatus::Connected) connected.push_back(*st);
  ASSERT_EQ(connected.size(), 2u);
  EXPECT_EQ(connected[1].Since, connected[0].Since);
  EXPECT_EQ(connected[1].Exit->Loc, "NL");
  e->Disconnect();
}

TEST(Run, RecoveryWaitEndsOnRecheckOrContext) {
  // Outlives the thread below, which is joined on leaving the scope before the signal and the
  // counter it refers to are destroyed.
  Signal recheck;
  // A re-check cuts the wait short; it comes once a tick has maintained (or
  // after ten seconds without one, which the count then shows).
  std::atomic<int> maintained{0};
  std::jthread t([&] {
    vesk::testing::eventually([&] { return maintained >= 2; }, 10s);
    recheck.notify();
  });
  auto startedAt = SteadyClock::now();
  EXPECT_TRUE(waitRecoveryRetry(Context(), 60s, recheck, [&] { ++maintained; }, 5ms));
  // Half of the 60 s wait is a wide margin that still proves the signal, not the timeout, ended
  // it.
  EXPECT_LT(SteadyClock::now() - startedAt, 30s);
  EXPECT_GE(maintained, 2);  // at once and at every tick
  // The wait passing.
  EXPECT_TRUE(waitRecoveryRetry(Context(), 15ms, recheck, nullptr, 5ms));
  // The context ending.
  Context ctx = Context().withCancel();
  // Cancelled before the call, so the wait must notice a context that has already ended and return
  // false.
  ctx.cancel();
  EXPECT_FALSE(waitRecoveryRetry(ctx, 60s, recheck, nullptr, 5ms));
}

// The retry schedule is data: the production waits, and a shortened one keeps
// its shape (quick retries in steps, recovery doubling up to its longest).
TEST(Run, RetryScheduleOfTheWaits) {
  const AttemptWaits production;
  EXPECT_EQ(production.afterLoss, 1500ms);
  // The wait is the step times the retry number: with 3 s steps, retry 2 waits 6 s and retry 3
  // waits 9 s. The sleep right after a loss is the separate `afterLoss`.
  EXPECT_EQ(production.quickRetryWait(2), 6s);
  EXPECT_EQ(production.quickRetryWait(3), 9s);
  std::vector<Duration> recovery;
  for (int step = 1; step <= 6; ++step) recovery.push_back(production.recoveryWait(step));
  EXPECT_EQ(recovery, (std::vector<Duration>{15s, 30s, 60s, 60s, 60s, 60s}));

  AttemptWaits shortened;
  shortened.quickRetryStep = 10ms;
  shortened.recoveryFirst = 20ms;
  shortened.recoveryLongest = 50ms;
  EXPECT_EQ(shortened.quickRetryWait(3), 30ms);
  EXPECT_EQ(shortened.recoveryWait(1), 20ms);
  EXPECT_EQ(shortened.recoveryWait(2), 40ms);
  // Doubling 20 ms twice gives 80 ms, which is cut to the longest wait of 50 ms.
  EXPECT_EQ(shortened.recoveryWait(3), 50ms);
  // 20 ms doubled 99 times would not fit a 64-bit count, so the limit has to hold without
  // computing the full product.
  EXPECT_EQ(shortened.recoveryWait(100), 50ms);
}
