// The attempt task's blocking while the tunnel is down, with the attempt, the
// supervision, the blocking adapters and the adapter check replaced: whether a
// lost adapter is held, when a blocker takes over, and that `Blocked` says
// exactly whether one of them holds the network.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "core/config/profiles.h"
#include "core/engine.h"
#include "core/proc/proc.h"
#include "core/run/blocker.h"
#include "core/session/session.h"
#include "engine_fakes.h"

namespace {

// One attempt task with a connection that is lost at once and never comes back.
struct KillFixture {
  std::shared_ptr<Engine> e;
  std::atomic<bool> tunUp{true};
  std::mutex mu;
  std::shared_ptr<session> first;                   // the connection that is lost
  std::vector<std::shared_ptr<session>> heldSeen;   // the held session each later attempt was given
  std::vector<DirectExits> knownSeen;               // the own exits each later attempt was handed
  std::vector<std::shared_ptr<blocker>> blockers;   // every blocker started
  std::vector<std::vector<std::string>> blockerApps;
  std::vector<std::string> modes;                   // adapter modes asked for
  bool lostModeWorks = true;
  std::atomic<int> waitsSeen{0};
  std::vector<std::string> problems;  // Blocked disagreeing with what holds the network

  // The engine goes first: its attempt task still calls the seams below, under mu,
  // until the engine's end stops and joins it.
  ~KillFixture() { e.reset(); }

  // `lostWorks`: whether the adapter can enter its lost mode; `finalFailure`:
  // the attempts after the loss fail with a code that is not retried, and the
  // adapter goes with them.
  // `hanging`: the attempts after the loss wait until their context ends, as
  // one waiting for a server that does not answer.
  explicit KillFixture(bool kill, std::vector<std::string> apps = {}, bool lostWorks = true,
                       bool finalFailure = false, bool hanging = false)
      : lostModeWorks(lostWorks) {
    EngineSeams seams;
    seams.netWatchStarter = noNetWatch;
    seams.tunReady = [this](const std::string&) { return tunUp.load(); };
    auto startBlocker = [this](const std::vector<std::string>& apps) -> Result<std::shared_ptr<blocker>> {
      auto b = std::make_shared<blocker>();
      b->p = fakeProgram(kLabelSingBox);
      std::lock_guard g(mu);
      blockers.push_back(b);
      blockerApps.push_back(apps);
      return b;
    };
    seams.blockerStarter = [startBlocker](const std::vector<std::string>&, const std::string&) {
      return startBlocker({});
    };
    seams.appBlockerStarter = [startBlocker](const std::vector<std::string>&, const std::string&,
                                          const std::vector<std::string>& apps) { return startBlocker(apps); };
    seams.startOverride = [this, finalFailure, hanging](const AttemptRequest& req, const std::optional<Trace>& known,
                                                      std::function<void()>,
                                                      std::shared_ptr<session> held) -> Engine::StartResult {
      std::unique_lock g(mu);
      if (!first) {
        first = std::make_shared<session>();
        first->attempt = req.attempt;
        first->tunName = "VESK";
        first->proxy = Trace{.IP = "198.51.100.20", .Loc = "DE", .Via = kViaSystem};
        first->direct = Trace{.IP = "203.0.113.10", .Loc = "RU", .Via = kViaDirect};
        first->directOther = Trace{.IP = "2001:db8:c::10", .Loc = "RU", .Via = kViaDirect};
        first->sb = fakeProgram(kLabelSingBox);
        first->xray = fakeProgram(kLabelXray);
        first->mode = std::make_shared<tunMode>(1, "secret");
        first->mode->set = [this](const std::string& m) -> Status {
          std::lock_guard g2(mu);
          modes.push_back(m);
          if (!lostModeWorks) return fail("управление адаптером недоступно");
          return ok();
        };
        return {first, std::nullopt};
      }
      heldSeen.push_back(held);
      knownSeen.push_back(DirectExits{.first = known ? *known : Trace{}, .other = req.knownDirectOther});
      if (hanging) {
        g.unlock();
        while (!req.ctx.done()) req.ctx.sleepFor(1h);
        return {};
      }
      if (finalFailure) {
        session::stop(held);
        return {nullptr, failure{"config_invalid", "плохая конфигурация"}};
      }
      // The attempt reuses the held adapter and hands it back with its failure.
      return {held, failure{"server_unreachable", "сервер недоступен"}};
    };
    seams.watchOverride = [](const Context&, int64_t, const std::shared_ptr<session>&) {
      return std::string("ядро Xray завершилось");
    };
    seams.retrySleep = [this](const Context&, Duration) {
      check("quick retry");
      return true;
    };
    seams.recoveryWait = [this](const Context& ctx, Duration, Signal&, std::function<void()> maintain) {
      check("recovery wait");
      ++waitsSeen;
      // A short wait that maintains as the real one does.
      for (int i = 0; i < 3 && !ctx.done(); ++i) {
        maintain();
        ctx.sleepFor(1ms);
      }
      return !ctx.done();
    };
    e = Engine::NewEngine({}, std::move(seams));
    e->waits.maintainEvery = 2ms;
    ConnectRequest r;
    r.config = vesk::core::testing::minimalProfile();
    r.profile = "P";
    r.kill = kill;
    r.killApps = std::move(apps);
    r.exclusions = {std::nullopt, std::vector<std::string>{}};
    auto n = e->connect(r);
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
  }

  int liveBlockers() {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& b : blockers) n += b->p && b->p->Alive();
    return n;
  }
  bool heldAdapterUp() {
    std::lock_guard g(mu);
    return first && first->sb && first->sb->Alive();
  }
  // Runs in the attempt task right after it published: the state must agree
  // with what holds the network at that moment.
  void check(const char* where) {
    const State st = e->state();
    const bool holding = liveBlockers() > 0 || (heldAdapterUp() && tunUp);
    if (st.Blocked != holding) {
      std::lock_guard g(mu);
      problems.push_back(std::string(where) + ": Blocked=" + (st.Blocked ? "true" : "false"));
    }
  }
};

}  // namespace

TEST(KillSwitch, FullBlockHoldsTheAdapterWithoutABlocker) {
  KillFixture f(true);
  ASSERT_TRUE(eventually([&] { return f.waitsSeen >= 3; }));
  {
    std::lock_guard g(f.mu);
    EXPECT_TRUE(f.blockers.empty());  // the held adapter blocks; no blocker adapter
    EXPECT_TRUE(f.modes.empty());     // whole-network blocking keeps the adapter's mode
    ASSERT_FALSE(f.heldSeen.empty());
    for (const auto& h : f.heldSeen) EXPECT_EQ(h, f.first);
    // Both own exits go on to every attempt, whose direct path is blocked.
    for (const auto& k : f.knownSeen) {
      EXPECT_EQ(k.first, f.first->direct);
      EXPECT_EQ(k.other, f.first->directOther);
    }
    EXPECT_TRUE(f.problems.empty()) << f.problems.front();
  }
  EXPECT_TRUE(f.e->state().Blocked);
  EXPECT_EQ(f.e->state().Status, EngineStatus::Reconnecting);
  EXPECT_FALSE(f.first->xray && f.first->xray->Alive());  // its core stopped
  EXPECT_TRUE(f.first->sb->Alive());

  // The held adapter disappears: it is released and a blocker takes over.
  f.tunUp = false;
  ASSERT_TRUE(eventually([&] { return f.liveBlockers() == 1; }));
  f.tunUp = true;  // the blocker's adapter is up
  EXPECT_TRUE(eventually([&] { return !f.first->sb->Alive(); }));
  const int before = f.waitsSeen;
  ASSERT_TRUE(eventually([&] { return f.waitsSeen >= before + 3; }));
  EXPECT_EQ(f.liveBlockers(), 1);
  EXPECT_TRUE(f.e->state().Blocked);
  {
    // Also once the adapter is no longer held.
    std::lock_guard g(f.mu);
    ASSERT_FALSE(f.knownSeen.empty());
    EXPECT_EQ(f.knownSeen.back().first, f.first->direct);
    EXPECT_EQ(f.knownSeen.back().other, f.first->directOther);
  }

  f.e->Disconnect();
  EXPECT_EQ(f.liveBlockers(), 0);
  EXPECT_FALSE(f.e->state().Blocked);
  EXPECT_EQ(f.e->state().Status, EngineStatus::Idle);
  std::lock_guard g(f.mu);
  EXPECT_TRUE(f.problems.empty()) << f.problems.front();
}

TEST(KillSwitch, ProgramBlockingUsesTheLostModeOrFallsBackToABlocker) {
  const std::vector<std::string> apps = {"/Applications/Mail.app"};
  for (bool works : {true, false}) {
    SCOPED_TRACE(works ? "lost mode entered" : "lost mode refused");
    KillFixture f(true, apps, works);
    ASSERT_TRUE(eventually([&] { return f.waitsSeen >= 2; }));
    std::lock_guard g(f.mu);
    ASSERT_FALSE(f.modes.empty());
    EXPECT_EQ(f.modes.front(), "lost");
    if (works) {
      EXPECT_TRUE(f.blockers.empty());
      EXPECT_TRUE(f.first->sb->Alive());
      for (const auto& h : f.heldSeen) EXPECT_EQ(h, f.first);
    } else {
      // The adapter is released and a blocker for those programs takes over.
      EXPECT_FALSE(f.first->sb->Alive());
      ASSERT_EQ(f.blockers.size(), 1u);
      EXPECT_EQ(f.blockerApps.front(), apps);
      for (const auto& h : f.heldSeen) EXPECT_EQ(h, nullptr);
    }
    EXPECT_TRUE(f.e->state().Blocked);
    EXPECT_TRUE(f.problems.empty()) << f.problems.front();
  }
}

TEST(KillSwitch, OffTearsDownAndNeverBlocks) {
  KillFixture f(false);
  ASSERT_TRUE(eventually([&] { return f.waitsSeen >= 2; }));
  EXPECT_FALSE(f.first->sb->Alive());
  EXPECT_FALSE(f.first->xray->Alive());
  EXPECT_FALSE(f.e->state().Blocked);
  std::lock_guard g(f.mu);
  EXPECT_TRUE(f.blockers.empty());
  for (const auto& h : f.heldSeen) EXPECT_EQ(h, nullptr);
  EXPECT_TRUE(f.problems.empty()) << f.problems.front();
}

TEST(KillSwitch, FinalStateKeepsABlockerRunning) {
  // After a loss, a failure that cannot be retried is final; with the kill switch
  // on the network stays blocked and a blocker whose adapter dies is restarted
  // by the maintenance ticks.
  KillFixture f(true, {}, true, true);
  ASSERT_TRUE(eventually([&] { return f.e->state().Status == EngineStatus::Error && f.liveBlockers() == 1; }));
  EXPECT_TRUE(f.e->state().Blocked);
  {
    std::lock_guard g(f.mu);
    f.blockers.front()->p->Stop(1s);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(f.mu);
    return f.blockers.size() == 2;
  }));
  EXPECT_TRUE(eventually([&] { return f.liveBlockers() == 1; }));
  EXPECT_TRUE(f.e->state().Blocked);
  f.e->Disconnect();
  EXPECT_EQ(f.liveBlockers(), 0);
  EXPECT_FALSE(f.e->state().Blocked);
}

TEST(KillSwitch, AHeldAdapterThatGoesDuringAnAttemptIsReplacedAtOnce) {
  // An attempt may wait half a minute for a server; the held adapter's program
  // exiting meanwhile must not leave the network open until it gives up.
  KillFixture f(true, {}, true, false, true);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(f.mu);
    return !f.heldSeen.empty();
  }));
  EXPECT_TRUE(f.e->state().Blocked);
  EXPECT_EQ(f.liveBlockers(), 0);
  f.first->sb->Stop(1s);
  ASSERT_TRUE(eventually([&] { return f.liveBlockers() == 1; }));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(f.mu);
    return f.heldSeen.size() == 2;  // the next attempt runs without the dead adapter
  }));
  {
    std::lock_guard g(f.mu);
    EXPECT_EQ(f.heldSeen[0], f.first);
    EXPECT_EQ(f.heldSeen[1], nullptr);
  }
  EXPECT_TRUE(f.e->state().Blocked);
  // The blocker going is noticed in the same way.
  {
    std::lock_guard g(f.mu);
    f.blockers.front()->p->Stop(1s);
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard g(f.mu);
    return f.blockers.size() == 2;
  }));
  EXPECT_TRUE(eventually([&] { return f.liveBlockers() == 1; }));
  f.e->Disconnect();
  EXPECT_EQ(f.liveBlockers(), 0);
  EXPECT_FALSE(f.e->state().Blocked);
}
