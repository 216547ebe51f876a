// The engine turning a change of the physical network into a re-check that ends
// a recovery wait, and into the end of a quick retry's sleep.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/config/profiles.h"
#include "core/engine.h"
#include "core/session/session.h"
#include "platform/netwatch.h"
#include "engine_fakes.h"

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
