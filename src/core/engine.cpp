#include "core/engine.h"

#include <thread>

#include "core/proc/cores.h"
#include "core/proc/ports.h"
#include "core/switch/switch.h"

namespace vesk::core {

Engine::Engine(Options opt) : opt_(std::move(opt)) {}

Engine::~Engine() {
  stopMeasure();
  stopCurrent(false);
  healthProbes_.stop();
}

std::shared_ptr<Engine> Engine::NewEngine(Options opt) {
  if (opt.TunName.empty()) opt.TunName = "VESK";
  if (opt.MaxRetries == 0) opt.MaxRetries = 3;
  if (opt.HealthEvery.count() == 0) opt.HealthEvery = std::chrono::seconds(15);
  std::shared_ptr<Engine> e(new Engine(std::move(opt)));
  e->st_ = State::idle();
  e->retrySleep = sleepCtx;
  Engine* raw = e.get();
  e->attemptRunner = [raw](const attemptRequest& req) { raw->run(req); };
  e->sessionStarter = [raw](const attemptRequest& req, const std::optional<Trace>& direct,
                            std::function<void()> unblock, std::shared_ptr<session> held) {
    return raw->start(req, direct, std::move(unblock), std::move(held));
  };
  e->sessionWatcher = [raw](const Context& ctx, int64_t n, const std::shared_ptr<session>& s) {
    return raw->watch(ctx, n, s);
  };
  e->recoveryWait = [raw](const Context& ctx, Duration d, Signal& recheck, std::function<void()> maintain) {
    return waitRecoveryRetry(ctx, d, recheck, maintain, raw->waits.maintainEvery);
  };
  e->blockerStarter = [raw](const std::vector<std::string>& hosts, const std::string& bootstrap) {
    return raw->startBlockerFor(hosts, bootstrap, {});
  };
  e->appBlockerStarter = [raw](const std::vector<std::string>& hosts, const std::string& bootstrap,
                               const std::vector<std::string>& apps) -> Result<std::shared_ptr<blocker>> {
    if (apps.empty()) return fail("не выбраны программы для блокировки");
    return raw->startBlockerFor(hosts, bootstrap, apps);
  };
  e->tunReady = TunUp;
  e->healthProbe = [raw](const Context& ctx) { return ProbeSystem(ctx, raw->endpoints); };
  e->healthRecorder = [raw](const Context& ctx, const std::shared_ptr<session>& s,
                            const std::optional<vesk::Error>& err) { raw->recordHealthFailure(ctx, s, err); };
  e->netWatchStarter = [raw](std::function<void()> onChange) -> std::unique_ptr<platform::NetWatch> {
    auto w = platform::watchNetwork(std::move(onChange), {.ignore = {raw->opt_.TunName}});
    if (!w) {
      if (raw->opt_.Log) raw->opt_.Log->Printf("слежение за сетью недоступно: %v", w.error());
      return nullptr;
    }
    return std::move(*w);
  };
  e->linkWatchStarter = []() -> LinkWait {
    auto w = platform::watchLinks();
    if (!w) return nullptr;
    std::shared_ptr<platform::LinkWatch> links = std::move(*w);
    return [links](const Context& ctx, TimePoint until) { return links->wait(ctx, until); };
  };
  // The switch's probes go where the attempt's go, so a fixture's endpoints
  // serve both.
  e->switchVerifier = [raw](const Context& ctx) { return ProbeSystem(ctx, raw->endpoints); };
  e->switchProxyProbe = [raw](const Context& ctx, int port, const std::string& user, const std::string& pass) {
    return ProbeSocks(ctx.withTimeout(kSwitchProxyProbeLimit), port, user, pass, raw->endpoints);
  };
  e->switchPreparer = [raw](const Context& ctx, const std::shared_ptr<switchRequest>& req,
                            const std::shared_ptr<switchSnapshot>& snap) { return raw->prepareSwitch(ctx, req, snap); };
  e->switchCoreStarter = [raw](const std::string& config) {
    std::optional<ProcessIdentity> id;
    if (raw->opt_.XrayIdentity) id = *raw->opt_.XrayIdentity;
    return startXray(raw->opt_.CoreDir, config, id);
  };
  return e;
}

State Engine::state() const {
  std::lock_guard g(mu_);
  return st_;
}

void Engine::publishLocked() {
  st_.Revision = ++revision_;
  for (const auto& q : subs_) q->pushDropOldest(st_);
}

Engine::Subscription Engine::Subscribe() {
  auto q = std::make_shared<StateQueue>(kSubscriberQueue);
  {
    std::lock_guard g(mu_);
    subs_.insert(q);
    q->pushDropOldest(st_);
  }
  // Either side may go first: a subscription cancelled after the engine has gone
  // has nothing left to leave.
  std::weak_ptr<StateQueue> weak = q;
  std::weak_ptr<Engine> engine = weak_from_this();
  return {q, [engine, weak] {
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
    out.insert(out.end(), switchStats_.begin(), switchStats_.end());
  }
  if (opt_.Log) {
    auto lines = opt_.Log->Lines();
    out.insert(out.end(), lines.begin(), lines.end());
  }
  return out;
}

void Engine::Recheck() { recheck_.notify(); }

bool Engine::set(int64_t attempt, const std::function<void(State&)>& change) {
  std::lock_guard g(mu_);
  if (attempt != attempt_) return false;
  change(st_);
  st_.Attempt = attempt;
  publishLocked();
  return true;
}

void Engine::setDiag(std::vector<std::string> lines) {
  std::lock_guard g(mu_);
  diag_ = std::move(lines);
  diagSwitchReason_ = false;
}

void Engine::addSwitchStat(std::string line) {
  std::lock_guard g(mu_);
  switchStats_.push_back(std::move(line));
  if (switchStats_.size() > kSwitchStats) switchStats_.erase(switchStats_.begin());
}

bool Engine::closing() const {
  std::lock_guard g(opMu_);
  return closing_;
}

}  // namespace vesk::core
