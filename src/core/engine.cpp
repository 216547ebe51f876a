/*
 * Builds the engine, binds its seams to the production code and hands its state to subscribers.
 * NewEngine fills the option defaults, and the constructor completes the seams, which stay const
 * from then on. A change made through set runs under mu_ and ends in publishLocked, which numbers
 * the state and queues it for each subscriber.
 */
#include "core/engine.h"

#include <thread>

#include "core/proc/cores.h"
#include "core/proc/ports.h"
#include "core/switch/switch.h"

namespace vesk::core {

Engine::Engine(Options opt, EngineSeams seams) : opt_(std::move(opt)), seams_(withProduction(std::move(seams))) {}

Engine::~Engine() {
  stopMeasure();
  stopCurrent(false);
  // Probes given up on can outlast the attempt task, and the production one reads `endpoints`
  // through `this`, so they are joined before the members go.
  healthProbes_.stop();
}

LinkWait startLinkWatch() {
  auto w = platform::watchLinks();
  if (!w) return nullptr;
  // std::function needs a copyable callable, so the watch is shared and lives as long as the last
  // copy of the returned wait.
  std::shared_ptr<platform::LinkWatch> links = std::move(*w);
  return [links](const Context& ctx, TimePoint until) { return links->wait(ctx, until); };
}

// Runs in the constructor once opt_ is set: the bindings reach the engine
// through `this`, which outlives every task that calls them.
EngineSeams Engine::withProduction(EngineSeams s) {
  if (!s.retrySleep) s.retrySleep = sleepCtx;
  if (!s.recoveryWait)
    s.recoveryWait = [this](const Context& ctx, Duration d, Signal& recheck, std::function<void()> maintain) {
      return waitRecoveryRetry(ctx, d, recheck, maintain, waits.maintainEvery);
    };
  if (!s.tunReady) s.tunReady = TunUp;
  if (!s.healthProbe) s.healthProbe = [this](const Context& ctx) { return ProbeSystem(ctx, endpoints); };
  if (!s.blockerStarter)
    s.blockerStarter = [this](const std::vector<std::string>& hosts, const std::string& bootstrap) {
      return startBlockerFor(hosts, bootstrap, {});
    };
  if (!s.appBlockerStarter)
    s.appBlockerStarter = [this](const std::vector<std::string>& hosts, const std::string& bootstrap,
                                 const std::vector<std::string>& apps) -> Result<std::shared_ptr<blocker>> {
      // An empty list must stop here: startBlockerFor takes it as the whole network.
      if (apps.empty()) return fail("не выбраны программы для блокировки");
      return startBlockerFor(hosts, bootstrap, apps);
    };
  if (!s.netWatchStarter)
    s.netWatchStarter = [this](std::function<void()> onChange) -> std::unique_ptr<platform::NetWatch> {
      // The engine's own adapter is ignored, or its coming and going would count as a network
      // change.
      auto w = platform::watchNetwork(std::move(onChange), {.ignore = {opt_.TunName}});
      if (!w) {
        if (opt_.Log) opt_.Log->Printf("слежение за сетью недоступно: %v", w.error());
        return nullptr;
      }
      return std::move(*w);
    };
  if (!s.linkWatchStarter) s.linkWatchStarter = startLinkWatch;
  // The switch's probes go where the attempt's go, so a fixture's endpoints
  // serve both.
  if (!s.switchVerifier) s.switchVerifier = [this](const Context& ctx) { return ProbeSystem(ctx, endpoints); };
  if (!s.switchProxyProbe)
    s.switchProxyProbe = [this](const Context& ctx, int port, const std::string& user, const std::string& pass) {
      return ProbeSocks(ctx.withTimeout(kSwitchProxyProbeLimit), port, user, pass, endpoints);
    };
  if (!s.switchCoreStarter)
    s.switchCoreStarter = [this](const std::string& config) {
      std::optional<ProcessIdentity> id;
      if (opt_.XrayIdentity) id = *opt_.XrayIdentity;
      return startXray(opt_.CoreDir, config, id);
    };
  return s;
}

std::shared_ptr<Engine> Engine::NewEngine(Options opt, EngineSeams seams) {
  if (opt.TunName.empty()) opt.TunName = "VESK";
  if (opt.MaxRetries == 0) opt.MaxRetries = 3;
  if (opt.HealthEvery.count() == 0) opt.HealthEvery = std::chrono::seconds(15);
  // The constructor is private, which rules out make_shared; the shared_ptr also arms
  // weak_from_this for Subscribe.
  std::shared_ptr<Engine> e(new Engine(std::move(opt), std::move(seams)));
  e->st_ = State::idle();
  return e;
}

State Engine::state() const {
  std::lock_guard g(mu_);
  return st_;
}

// The caller holds mu_. A slow reader never delays the engine: with 16 places, a 17th unread state
// pushes out the first, and the gap in Revision shows the loss.
void Engine::publishLocked() {
  st_.Revision = ++revision_;
  for (const auto& q : subs_) q->pushDropOldest(st_);
}

Engine::Subscription Engine::Subscribe() {
  auto q = std::make_shared<StateQueue>(kSubscriberQueue);
  {
    std::lock_guard g(mu_);
    subs_.insert(q);
    // Queued under the same lock as the insert, so no change falls between the current state and
    // the first update.
    q->pushDropOldest(st_);
  }
  // Either side may go first: a subscription cancelled after the engine has gone
  // has nothing left to leave.
  std::weak_ptr<StateQueue> weak = q;
  std::weak_ptr<Engine> engine = weak_from_this();
  return {q, [engine, weak] {
            // Declared before the guard, so mu_ is released before what may be the last reference
            // goes.
            auto self = engine.lock();
            auto p = weak.lock();
            if (!self || !p) return;
            std::lock_guard g(self->mu_);
            self->subs_.erase(p);
          }};
}

std::vector<std::string> Engine::Diagnostics() const {
  std::vector<std::string> out;
  {
    std::lock_guard g(mu_);
    out = diag_;
    auto sw = board_.diagnostics();
    out.insert(out.end(), sw.begin(), sw.end());
  }
  if (opt_.Log) {
    auto lines = opt_.Log->Lines();
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

void Engine::Recheck() { recheck_.notify(); }

// If attempt_ has moved from 4 to 5, a late call for 4 changes nothing. `change` runs under mu_
// and must not call back into methods that lock it.
bool Engine::set(int64_t attempt, const std::function<void(State&)>& change) {
  std::lock_guard g(mu_);
  if (attempt != attempt_) return false;
  change(st_);
  // Set after `change`, which may have replaced the whole record, as State::idle() does.
  st_.Attempt = attempt;
  publishLocked();
  return true;
}

void Engine::setDiag(std::vector<std::string> lines) {
  std::lock_guard g(mu_);
  diag_ = std::move(lines);
  board_.forgetReason();
}

void Engine::addSwitchStat(std::string line) {
  board_.addStat(std::move(line));
}

bool Engine::closing() const {
  // Waits out a running command. An attempt task must not call this: stopCurrent joins that task
  // while opMu_ is held, and both would wait forever.
  std::lock_guard g(opMu_);
  return closing_;
}

}  // namespace vesk::core
