// The engine's side of fast switching: what needs the published state (the
// attempt number, the status, a published change) is decided under the state
// lock, and the switchboard is asked inside it; everything else goes to the
// switchboard alone. Nothing here waits.
#include "core/config/policy.h"
#include "core/config/xray.h"
#include "core/engine.h"
#include "core/session/session.h"
#include "core/switch/switch.h"

namespace vesk::core {

void Engine::recordSwitchStat(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took) {
  board_.record(req, text, took);
}

// A null request is never current. The answer can go stale once the lock is released, so
// finishSwitch checks board_.pending again inside its own locked sections before it commits.
bool Engine::switchCurrent(const std::shared_ptr<switchRequest>& req) const {
  std::lock_guard g(mu_);
  return req && board_.pending(req) && req->attempt == attempt_ && !req->ctx.done();
}

void Engine::registerFast(const std::shared_ptr<session>& s, const Context& ctx, std::shared_ptr<Signal> wake) {
  board_.open(s, ctx, std::move(wake));
}

// The FastSwitcher destructor calls this before waiting for its tasks, since closing cancels the
// requests those tasks are bound to.
void Engine::unregisterFast(const std::shared_ptr<session>& s) { board_.close(s); }

bool Engine::fastRegistered() const { return board_.accepting(); }

void Engine::cancelSwitches() { board_.cancel(); }

std::shared_ptr<switchRequest> Engine::takeSwitchRequest() { return board_.take(); }

// Returns the new attempt number and true, or 0 and false with the engine's state untouched.
// Validation runs before the lock is taken, so a bad profile never holds up the state.
std::pair<int64_t, bool> Engine::queueSwitch(const nlohmann::json& config, const std::string& profile,
                                             const std::vector<std::string>& countries, bool kill,
                                             const std::vector<std::string>& domains,
                                             const std::vector<std::string>& programs,
                                             const std::vector<std::string>& hosts) {
  const std::pair<int64_t, bool> refused{0, false};
  auto trial = validateProfile(config, domains);
  if (!trial) return refused;
  SwitchOffer offer{.config = config,
                    .profile = profile,
                    .expect = countries,
                    .domains = domains,
                    .policy = fastPolicy(config, kill, domains, programs),
                    .hosts = trial->summary.ServerHosts};
  offer.hosts.insert(offer.hosts.end(), hosts.begin(), hosts.end());

  std::shared_ptr<Signal> wake;
  int64_t n = 0;
  {
    std::lock_guard g(mu_);
    // A switch already under way also admits a new request, which lets a later choice replace an
    // earlier one.
    if (st_.Status != EngineStatus::Connected && !st_.Switching) return refused;
    // The number is offered first and taken only on acceptance. With attempt_ at 7 the offer
    // carries 8; acceptance makes attempt_ 8, refusal leaves it at 7.
    auto queued = board_.offer(offer, attempt_ + 1);
    if (!queued) return refused;
    n = ++attempt_;
    st_.switchQueued(n);
    publishLocked();
    wake = queued->wake;
  }
  // Notified after unlocking, because the woken loop soon needs the same lock.
  if (wake) wake->notify();
  return {n, true};
}

// A request that is no longer the newest changes nothing, since the status now belongs to a later
// attempt.
void Engine::switchFailed(const std::shared_ptr<switchRequest>& req, const std::shared_ptr<session>& s) {
  std::lock_guard g(mu_);
  if (!req || req->attempt != attempt_) return;
  if (!board_.abandon(req, "отказ на этапе " + std::string(wireName(st_.Stage)), SteadyClock::now() - req->started))
    return;
  // The live session takes the failed attempt's number, because queueSwitch has already advanced
  // attempt_. Its profile, countries and exit still describe the old server, as finishSwitch
  // replaces them only on success, so the status below is restored from them.
  s->attempt = req->attempt;
  st_.switchAbandoned(s->profile, s->expect, ExitInfo{s->proxy.Loc, MaskIP(s->proxy.IP), MaskIP(s->direct.IP)},
                      StateError{kSwitchErrorCode, kSwitchErrorMessage});
  publishLocked();
}

}  // namespace vesk::core
