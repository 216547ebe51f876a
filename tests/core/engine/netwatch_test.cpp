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

namespace {

// An engine whose first attempt connects and is lost at once, and whose every
// later attempt fails as a retriable "server_unreachable". The network watch is
// the test's: change() is what a change of the physical network does.
struct LossFixture {
  std::mutex mu;
  std::function<void()> changed;
  std::atomic<int> watchers{0};
  std::atomic<int> calls{0};
  // A test's own quick-retry sleep, if any.
  std::function<bool(const Context&, Duration)> retrySleep;
  // Last, so that it goes first: its tasks call back into the members above.
  std::shared_ptr<Engine> e;

  LossFixture() {
    EngineSeams seams;
    seams.netWatchStarter = [this](std::function<void()> onChange) -> std::unique_ptr<platform::NetWatch> {
      std::lock_guard g(mu);
      changed = std::move(onChange);
      ++watchers;
      return nullptr;
    };
    seams.startOverride = [this](const AttemptRequest& req, const std::optional<Trace>&, std::function<void()>,
                               std::shared_ptr<session>) -> Engine::StartResult {
      if (calls++ == 0) {
        auto s = std::make_shared<session>();
        s->attempt = req.attempt;
        s->proxy = Trace{.IP = "198.51.100.20", .Loc = "DE", .Via = kViaSystem};
        s->direct = Trace{.IP = "203.0.113.10", .Loc = "RU", .Via = kViaDirect};
        return {s, std::nullopt};
      }
      return {nullptr, failure{"server_unreachable", "сервер недоступен"}};
    };
    seams.watchOverride = [](const Context&, int64_t, const std::shared_ptr<session>&) {
      return std::string("ядро Xray завершилось");
    };
    seams.retrySleep = [this](const Context& c, Duration d) {
      return retrySleep ? retrySleep(c, d) : sleepCtx(c, d);
    };
    e = Engine::NewEngine({}, std::move(seams));
  }
  void change() {
    std::lock_guard g(mu);
    ASSERT_TRUE(changed) << "the attempt task watches no network";
    changed();
  }
  void connect() {
    ConnectRequest r;
    r.config = vesk::core::testing::minimalProfile();
    r.profile = "P";
    r.exclusions = {std::nullopt, std::vector<std::string>{}};
    ASSERT_TRUE(e->connect(r));
  }
};

}  // namespace

TEST(NetWatch, AChangeEndsARecoveryWaitAtOnce) {
  LossFixture f;
  f.retrySleep = [](const Context&, Duration) { return true; };
  f.e->waits.maintainEvery = 1h;  // the recovery wait's only ways out: its 15 s, a re-check, the end
  f.connect();
  // The loss, three quick retries, then the first 15-second recovery wait.
  ASSERT_TRUE(eventually([&] { return f.e->state().Error.has_value() && f.calls == 4; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(f.calls, 4);
  f.change();
  EXPECT_TRUE(eventually([&] { return f.calls == 5; }, 5s));
  f.e->Disconnect();
  EXPECT_EQ(f.watchers, 1);
}

// The quick retries' sleeps after a loss end at a change of the network too:
// the attempt that follows may pass on the new network.
TEST(NetWatch, AChangeEndsAQuickRetrySleep) {
  LossFixture f;
  // Every quick retry sleeps an hour unless something ends it.
  f.retrySleep = [](const Context& c, Duration) { return c.sleepFor(1h); };
  f.connect();
  ASSERT_TRUE(eventually([&] { return f.e->state().Retry == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.calls, 1) << "slept through: nothing ends an hour's sleep by itself";
  // The sleep after the loss, then the one after the first failed retry.
  for (int want : {2, 3}) {
    f.change();
    EXPECT_TRUE(eventually([&] { return f.calls == want; }, 5s)) << "calls=" << f.calls;
    EXPECT_TRUE(eventually([&] { return f.e->state().Retry == want; }, 5s));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(f.calls, want);
  }
  EXPECT_EQ(f.e->state().Status, EngineStatus::Reconnecting);
  f.e->Disconnect();
}
