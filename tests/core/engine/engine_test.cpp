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
  auto first = sub.queue->tryPop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, "idle");
  EXPECT_EQ(first->Revision, 0u);

  for (int i = 1; i <= 20; ++i) e->set(0, [&](State& s) { s.Retry = i; });
  std::vector<State> got;
  while (auto s = sub.queue->tryPop()) got.push_back(*s);
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got.front().Revision, 5u);
  EXPECT_EQ(got.back().Revision, 20u);
  EXPECT_EQ(got.back().Retry, 20);

  sub.cancel();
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
  auto e = Engine::NewEngine({});
  std::atomic<bool> release{false};
  std::atomic<int64_t> seen{0};
  e->attemptRunner = [&](const attemptRequest& req) {
    seen = req.attempt;
    while (!req.ctx.done()) std::this_thread::sleep_for(1ms);
  };
  auto n1 = e->connect(request("A", {"FR"}));
  ASSERT_TRUE(n1);
  EXPECT_EQ(*n1, 1);
  State s = e->state();
  EXPECT_EQ(s.Status, "connecting");
  EXPECT_EQ(s.Stage, "prepare");
  EXPECT_EQ(s.Profile, "A");
  EXPECT_EQ(s.Expect, std::vector<std::string>{"FR"});

  auto n2 = e->connect(request("B"));
  ASSERT_TRUE(n2);
  EXPECT_EQ(*n2, 2);
  uint64_t rev = e->state().Revision;
  EXPECT_FALSE(e->set(1, [](State& st) { st.Status = "connected"; }));
  EXPECT_EQ(e->state().Revision, rev);
  EXPECT_EQ(e->state().Status, "connecting");
  EXPECT_TRUE(e->set(2, [](State& st) { st.Stage = "core"; }));
  EXPECT_EQ(e->state().Attempt, 2);
}

TEST(Engine, DisconnectPublishesDisconnectingThenIdleAfterTheTaskEnded) {
  auto e = Engine::NewEngine({});
  std::atomic<bool> torndown{false};
  e->attemptRunner = [&](const attemptRequest& req) {
    while (!req.ctx.done()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    torndown = true;
  };
  ASSERT_TRUE(e->connect(request("A", {}, true)));
  auto sub = e->Subscribe();
  sub.queue->tryPop();
  e->Disconnect();
  EXPECT_TRUE(torndown);
  auto d = sub.queue->tryPop();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->Status, "disconnecting");
  auto idle = sub.queue->tryPop();
  ASSERT_TRUE(idle);
  EXPECT_EQ(idle->Status, "idle");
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

TEST(Engine, RecheckAbsorbsRepeats) {
  auto e = Engine::NewEngine({});
  e->Recheck();
  e->Recheck();
  EXPECT_TRUE(e->recheckSignal().tryTake());
  EXPECT_FALSE(e->recheckSignal().tryTake());
}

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

TEST(Engine, ErrorCodeAndFailures) {
  EXPECT_EQ(ErrorCode(std::nullopt), "");
  EXPECT_EQ(ErrorCode(Error("config_invalid: неверные исключения")), "config_invalid");
  EXPECT_EQ(ErrorCode(Error("без двоеточия")), "без двоеточия");
  EXPECT_EQ(localChannelFailure(Error("x"), true).code, "local_channel_unavailable");
  EXPECT_EQ(localChannelFailure(Error("x"), false).code, "internal");
  EXPECT_EQ(localChannelFailure(Error("x"), false).msg, "локальный канал недоступен");
  Error portTimeout = errPortTimeout();
  EXPECT_EQ(coreReadinessFailure(portTimeout.context("ядро"), true).code, "core_start_timeout");
  EXPECT_EQ(coreReadinessFailure(portTimeout, false).code, "core_start");
  EXPECT_EQ(coreReadinessFailure(Error("процесс завершился"), true).code, "core_start");
}
