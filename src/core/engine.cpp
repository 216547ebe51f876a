#include "core/engine.h"

#include <thread>

#include "core/proc/cores.h"
#include "core/proc/ports.h"

namespace vesk::core {

namespace {
State idle() {
  State s;
  s.Status = "idle";
  return s;
}
}  // namespace

Engine::Engine(Options opt) : opt_(std::move(opt)) {}

Engine::~Engine() { stopCurrent(false); }

std::shared_ptr<Engine> Engine::NewEngine(Options opt) {
  if (opt.TunName.empty()) opt.TunName = "VESK";
  if (opt.MaxRetries == 0) opt.MaxRetries = 3;
  if (opt.HealthEvery.count() == 0) opt.HealthEvery = std::chrono::seconds(15);
  std::shared_ptr<Engine> e(new Engine(std::move(opt)));
  e->st_.Status = "idle";
  e->retrySleep = realSleep;
  e->attemptRunner = [](const Context&, int64_t, const nlohmann::json&, const std::vector<std::string>&,
                        bool) {};
  e->tunReady = TunUp;
  e->healthProbe = [](const Context& ctx) { return ProbeSystem(ctx); };
  e->switchVerifier = [](const Context& ctx) { return ProbeSystem(ctx); };
  e->switchProxyProbe = [](const Context& ctx, int port, const std::string& user, const std::string& pass) {
    return ProbeSocks(ctx.withTimeout(kSwitchProxyProbeLimit), port, user, pass);
  };
  Engine* raw = e.get();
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
  std::weak_ptr<StateQueue> weak = q;
  // The engine outlives every control connection, so the raw pointer is safe.
  Engine* self = this;
  return {q, [self, weak] {
            if (auto p = weak.lock()) {
              std::lock_guard g(self->mu_);
              self->subs_.erase(p);
            }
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
}

void Engine::addSwitchStat(std::string line) {
  std::lock_guard g(mu_);
  switchStats_.push_back(std::move(line));
  if (switchStats_.size() > kSwitchStats) switchStats_.erase(switchStats_.begin());
}

bool Engine::closing() const {
  std::lock_guard g(const_cast<std::mutex&>(opMu_));
  return closing_;
}

void Engine::stopCurrent(bool publish) {
  std::shared_ptr<CancelScope> cancel;
  std::shared_ptr<std::jthread> task;
  int64_t n;
  {
    std::lock_guard g(mu_);
    cancel = std::move(cancel_);
    task = std::move(task_);
    n = attempt_;
  }
  if (task) {
    if (publish)
      set(n, [](State& s) {
        s.Status = "disconnecting";
        s.Stage.clear();
        s.Error.reset();
      });
    cancel.reset();  // cancels the attempt's context
    if (task->joinable()) task->join();
    if (publish) {
      set(n, [](State& s) { s = idle(); });
      if (opt_.Log) opt_.Log->Printf("попытка %d: отключено, адаптер снят", n);
    }
  } else if (publish) {
    set(n, [](State& s) { s = idle(); });
  }
}

void Engine::Disconnect() {
  std::lock_guard g(opMu_);
  stopCurrent(true);
}

void Engine::Shutdown() {
  std::lock_guard g(opMu_);
  closing_ = true;
  stopCurrent(true);
}

Result<int64_t> Engine::startAttempt(const nlohmann::json& config, const std::string& profile,
                                     const std::vector<std::string>& expect, bool kill, int killAppsInForce) {
  std::lock_guard g(opMu_);
  if (closing_) return fail("internal: служба останавливается");
  stopCurrent(false);
  int64_t n;
  auto scope = std::make_shared<CancelScope>(Context());
  {
    std::lock_guard s(mu_);
    n = ++attempt_;
    cancel_ = scope;
    st_ = State();
    st_.Status = "connecting";
    st_.Attempt = n;
    st_.Stage = "prepare";
    st_.Profile = profile;
    st_.Expect = expect;
    publishLocked();
  }
  if (opt_.Log)
    opt_.Log->Printf("попытка %d: подключение, профиль %q, блокировка при обрыве: %v, только программ: %d", n,
                     profile, kill, kill ? killAppsInForce : 0);
  Context ctx = scope->ctx();
  auto runner = attemptRunner;
  auto task = std::make_shared<std::jthread>([runner, ctx, n, config, expect, kill] {
    runner(ctx, n, config, expect, kill);
  });
  std::lock_guard s(mu_);
  task_ = task;
  return n;
}

}  // namespace vesk::core
