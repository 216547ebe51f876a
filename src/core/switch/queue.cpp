// The switcher's bookkeeping under the engine's lock: which live session accepts
// switches, the one pending switch, the request queue handed to the supervising
// loop, and the statistics lines. Nothing here waits.
#include <ctime>

#include "common/format.h"
#include "core/config/xray.h"
#include "core/config/policy.h"
#include "core/engine.h"
#include "core/session/session.h"
#include "core/switch/switch.h"

namespace vesk::core {

namespace {

std::string utcNow() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

}  // namespace

void Engine::appendSwitchStatLocked(const switchRequest& req, const std::string& text, Duration took) {
  switchStats_.push_back(strf("%s · попытка %d · %s · %d мс", utcNow(), req.attempt, text, millis(took)));
  if (switchStats_.size() > kSwitchStats)
    switchStats_.erase(switchStats_.begin(), switchStats_.end() - kSwitchStats);
}

void Engine::addSwitchReasonLocked(std::string reason) {
  if (diagSwitchReason_ && !diag_.empty()) diag_.back() = std::move(reason);
  else diag_.push_back(std::move(reason));
  diagSwitchReason_ = true;
}

void Engine::recordSwitchStat(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took) {
  std::lock_guard g(mu_);
  if (pendingSwitch_ != req || req->ctx.done()) return;
  appendSwitchStatLocked(*req, text, took);
}

bool Engine::switchCurrent(const std::shared_ptr<switchRequest>& req) const {
  std::lock_guard g(mu_);
  return req && pendingSwitch_ == req && req->attempt == attempt_ && !req->ctx.done();
}

void Engine::cancelPendingLocked() {
  if (pendingSwitch_) {
    pendingSwitch_->cancel();
    pendingSwitch_.reset();
  }
}

void Engine::registerFast(const std::shared_ptr<session>& s, const Context& ctx, std::shared_ptr<Signal> wake) {
  std::lock_guard g(mu_);
  fastOwner_ = s;
  fastContext_ = ctx;
  fastPolicy_ = s->fastKey;
  fastHosts_ = std::set<std::string>(s->bootstrapHosts.begin(), s->bootstrapHosts.end());
  fastWake_ = std::move(wake);
}

void Engine::unregisterFast(const std::shared_ptr<session>& s) {
  std::lock_guard g(mu_);
  if (!s || fastOwner_ != s) return;
  if (pendingSwitch_) {
    // The recovery that follows reconnects to what the user switched to.
    s->config = pendingSwitch_->config;
    s->profile = pendingSwitch_->profile;
    s->expect = pendingSwitch_->expect;
    s->attempt = pendingSwitch_->attempt;
    cancelPendingLocked();
  }
  fastOwner_.reset();
  fastContext_.reset();
  fastHosts_.clear();
  fastWake_.reset();
  while (switchCh_->tryPop()) {
  }
}

bool Engine::fastRegistered() const {
  std::lock_guard g(mu_);
  return fastOwner_ && fastContext_ && !fastContext_->done();
}

void Engine::cancelSwitches() {
  std::lock_guard g(mu_);
  cancelPendingLocked();
  while (switchCh_->tryPop()) {
  }
}

std::shared_ptr<switchRequest> Engine::takeSwitchRequest() {
  auto r = switchCh_->tryPop();
  return r ? *r : nullptr;
}

std::pair<int64_t, bool> Engine::queueSwitch(const nlohmann::json& config, const std::string& profile,
                                             const std::vector<std::string>& countries, bool kill,
                                             const std::vector<std::string>& domains,
                                             const std::vector<std::string>& programs,
                                             const std::vector<std::string>& hosts) {
  const std::pair<int64_t, bool> refused{0, false};
  auto trial = BuildXray(config, 1, "u", "p", 2, domains);
  if (!trial) return refused;
  const std::string policy = fastPolicy(config, kill, domains, programs);

  std::shared_ptr<Signal> wake;
  int64_t n = 0;
  {
    std::lock_guard g(mu_);
    if (!fastOwner_ || !fastContext_ || fastContext_->done()) return refused;
    if (policy != fastPolicy_) return refused;
    if (st_.Status != EngineStatus::Connected && !st_.Switching) return refused;
    for (const auto& h : trial->Summary.ServerHosts)
      if (!fastHosts_.contains(h)) return refused;
    for (const auto& h : hosts)
      if (!fastHosts_.contains(h)) return refused;

    cancelPendingLocked();  // a newer switch replaces an older one
    n = ++attempt_;
    auto req = std::make_shared<switchRequest>();
    req->attempt = n;
    req->started = SteadyClock::now();
    req->config = config;
    req->profile = profile;
    req->expect = countries;
    req->domains = domains;
    req->ctx = fastContext_->withCancel();
    req->cancel = [c = req->ctx] { c.cancel(); };
    pendingSwitch_ = req;
    while (switchCh_->tryPop()) {
    }
    switchCh_->tryPush(req);

    st_.switchQueued(n);
    publishLocked();
    wake = fastWake_;
  }
  if (wake) wake->notify();
  return {n, true};
}

void Engine::switchFailed(const std::shared_ptr<switchRequest>& req, const std::shared_ptr<session>& s) {
  std::lock_guard g(mu_);
  if (!req || pendingSwitch_ != req || req->attempt != attempt_) return;
  appendSwitchStatLocked(*req, "отказ на этапе " + std::string(wireName(st_.Stage)),
                         SteadyClock::now() - req->started);
  cancelPendingLocked();
  s->attempt = req->attempt;
  st_.switchAbandoned(s->profile, s->expect, ExitInfo{s->proxy.Loc, MaskIP(s->proxy.IP), MaskIP(s->direct.IP)},
                      StateError{kSwitchErrorCode, kSwitchErrorMessage});
  publishLocked();
}

}  // namespace vesk::core
