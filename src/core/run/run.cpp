// The attempt task: brings the connection up, supervises it, recovers it after
// a loss, and keeps the network blocked while the tunnel is down when the kill
// switch asks for it. It releases everything before it returns, so "idle" is
// published only once nothing is held.
#include <atomic>

#include "common/clock.h"
#include "common/format.h"
#include "core/config/xray.h"
#include "core/engine.h"
#include "core/proc/cores.h"
#include "core/run/blocker.h"
#include "core/session/session.h"

namespace vesk::core {

namespace {

bool retriable(const std::string& code) {
  static const char* const codes[] = {"tun_failed",         "no_internet",       "core_crashed",
                                      "verify_failed",      "core_start_timeout", "server_unreachable",
                                      "local_channel_unavailable"};
  for (const char* c : codes)
    if (code == c) return true;
  return false;
}

}  // namespace

bool sleepCtx(const Context& ctx, Duration d) { return ctx.sleepFor(d); }

bool waitRecoveryRetry(const Context& ctx, Duration wait, Signal& recheck, const std::function<void()>& maintain,
                       Duration tick) {
  const TimePoint end = SteadyClock::now() + wait;
  while (!ctx.done()) {
    if (maintain) maintain();
    const TimePoint until = std::min(SteadyClock::now() + tick, end);
    if (recheck.wait(ctx, until)) return !ctx.done();
    if (ctx.done()) return false;
    if (SteadyClock::now() >= end) return true;
  }
  return false;
}

bool Engine::holdTun(const std::shared_ptr<session>& s, bool kill, bool fullBlock) {
  if (!s) return false;
  auto t = s->tun();
  return core::holdTun(t, kill, fullBlock, seams_.tunReady);
}

// The attempt task as a sequence of phases: each phase runs to its end and
// names the next one. Everything here runs on the attempt task; the held
// adapter and the blocker are this object's until it goes, and it releases
// both on every way out.
class attemptLoop {
 public:
  attemptLoop(Engine& e, const AttemptRequest& first)
      : e_(e),
        req_(first),
        ctx_(first.ctx),
        killApps_(first.vals().killApps),
        fullBlock_(first.kill && killApps_.empty()),
        lf_(e.log() ? e.log()->fn() : logx::LogFn()) {}
  ~attemptLoop() {
    netWatch_.reset();
    stopHeld();
    unblock();
  }
  attemptLoop(const attemptLoop&) = delete;
  attemptLoop& operator=(const attemptLoop&) = delete;

  void run() {
    watchNetwork();
    Phase next = Phase::Attempt;
    while (next != Phase::Done) {
      switch (next) {
        case Phase::Attempt: next = attempt(); break;
        case Phase::Supervise: next = supervise(); break;
        case Phase::QuickRetry: next = quickRetry(); break;
        case Phase::Recovery: next = recovery(); break;
        case Phase::Failed: next = failedForGood(); break;
        case Phase::Done: break;
      }
    }
  }

 private:
  enum class Phase { Attempt, Supervise, QuickRetry, Recovery, Failed, Done };

  // One attempt to bring the connection up, from nothing or from the held
  // adapter; its outcome names the next phase.
  Phase attempt() {
    if (ctx_.done()) return Phase::Done;
    if (block_) maintain();
    if (held_ && !adapterUp(held_->sb)) {
      stopHeld();
      doBlock();
      const bool b = blocked();
      e_.set(req_.attempt, [b](State& s) { s.holdsNetwork(b); });
    }
    std::function<void()> unblockFn;
    if (block_) unblockFn = [this] { unblock(); };
    AttemptRequest stepReq = req_;
    stepReq.ctx = holding();
    // A change seen before this step began is already answered by starting it.
    cut_->clear();
    stepReq.netChange = cut_;
    stepReq.knownDirectOther = knownDirectOther_;
    const auto& override = e_.seams().startOverride;
    StartResult res = override ? override(stepReq, knownDirect_, unblockFn, held_)
                               : e_.start(stepReq, knownDirect_, unblockFn, held_);
    if (ctx_.done()) {
      if (res.sess && res.sess != held_) res.sess->stop();
      return Phase::Done;
    }
    if (holderWent(stepReq.ctx) && !(res.sess && !res.fail)) {
      // Given up because the held adapter or the blocker went: replace it first.
      if (res.sess && res.sess != held_) res.sess->stop();
      return Phase::Attempt;
    }
    if (!res.fail) {
      if (!res.sess) return Phase::Done;  // withdrawn: the context has ended
      live_ = res.sess;
      return Phase::Supervise;
    }
    failure_ = *res.fail;
    if (res.sess && e_.holdTun(res.sess, req_.kill, fullBlock_)) {
      held_ = res.sess;
    } else {
      if (res.sess) res.sess->stop();
      if (held_ && held_ != res.sess) held_->stop();
      held_.reset();
    }
    logx::logf(lf_, "попытка %d: ошибка %s", req_.attempt, failure_.code + ": " + failure_.msg);
    const bool canRetry = retriable(failure_.code);
    if (retry_ > 0 && retry_ < e_.options().MaxRetries && canRetry) return Phase::QuickRetry;
    if (afterLoss_ && canRetry) return Phase::Recovery;
    return Phase::Failed;
  }

  // The connection is up: published, supervised until it is lost, and then
  // either torn down or held while the first retry waits.
  Phase supervise() {
    std::shared_ptr<session> s = std::move(live_);
    held_.reset();
    retry_ = 0;
    const ExitInfo exit{s->proxy.Loc, s->proxy.MaskedIP(), s->direct.MaskedIP()};
    const int64_t now = unixMillis();
    e_.set(req_.attempt, [&exit, now](State& st) { st.attemptSucceeded(exit, now); });
    const auto& override = e_.seams().watchOverride;
    const std::string reason = override ? override(ctx_, req_.attempt, s) : e_.watch(ctx_, req_.attempt, s);
    if (!ctx_.done())
      logx::logf(lf_,
                 "попытка %d: причина потери до очистки: %s; xray_alive=%t tun_alive=%t dns_owner_alive=%t "
                 "adapter_up=%t",
                 s->attempt, reason, s->xray && s->xray->Alive(), s->sb && s->sb->Alive(), s->dnsAlive(),
                 e_.seams().tunReady(e_.options().TunName));
    if (s->relay) {
      // A switchable connection may have been switched: recovery reconnects
      // to what it runs now.
      req_.attempt = s->attempt;
      req_.config = s->config;
      req_.expect = s->expect;
      const std::string profile = s->profile;
      e_.set(req_.attempt, [&profile](State& st) { st.lostSwitchable(profile); });
    }
    if (!ctx_.done()) e_.set(req_.attempt, [](State& st) { st.connectionLost(); });
    if (e_.holdTun(s, req_.kill, fullBlock_)) {
      Proc::Stop(s->xray, kGraceXray);
      s->xray.reset();
      held_ = s;
      knownDirect_ = s->direct;
      knownDirectOther_ = s->directOther;
    } else {
      s->stop();
    }
    if (ctx_.done()) return Phase::Done;
    logx::logf(lf_, "попытка %d: соединение потеряно (%s), восстанавливаем", req_.attempt, reason);
    if (req_.kill && !s->direct.IP.empty()) {
      knownDirect_ = s->direct;
      knownDirectOther_ = s->directOther;
    }
    retry_ = 1;
    if (!held_) doBlock();
    const bool b = blocked();
    e_.set(req_.attempt, [b](State& st) { st.firstRetryAfterLoss(b); });
    recoveryStep_ = 0;
    afterLoss_ = true;
    return pause(e_.waits.afterLoss);
  }

  // A failure soon after a loss: the next of the quick retries.
  Phase quickRetry() {
    ++retry_;
    if (!held_) doBlock();
    const int r = retry_;
    const bool b = blocked();
    e_.set(req_.attempt, [r, b](State& s) { s.quickRetry(r, b); });
    return pause(e_.waits.quickRetryWait(retry_));
  }

  // The quick retries are spent: wait longer each time, or less when a
  // re-check or a change of the network asks for an attempt at once.
  Phase recovery() {
    if (!held_) doBlock();
    ++recoveryStep_;
    const Duration wait = e_.waits.recoveryWait(recoveryStep_);
    const bool b = blocked();
    const StateError err{failure_.code, failure_.msg};
    e_.set(req_.attempt, [&err, b](State& s) { s.recoveryWait(err, b); });
    const Context step = holding();
    if (!e_.seams().recoveryWait(step, wait, e_.recheckSignal(), [this] { maintain(); }) && !holderWent(step))
      return Phase::Done;
    return Phase::Attempt;
  }

  // The failure is final: published, and any block kept up (and its state
  // refreshed) until the attempt is stopped.
  Phase failedForGood() {
    const bool firstOfRun = retry_ == 0 && !afterLoss_;
    if (retry_ > 0 && !held_) doBlock();
    const bool b = blocked();
    const StateError err{failure_.code, failure_.msg};
    e_.set(req_.attempt, [&err, b](State& s) { s.finalFailure(err, b); });
    if (!req_.kill || (firstOfRun && !blocked())) {
      while (!ctx_.done()) ctx_.sleepFor(std::chrono::hours(1));
      return Phase::Done;
    }
    while (!ctx_.done()) {
      maintain();
      const bool nowBlocked = blocked();
      e_.set(req_.attempt, [nowBlocked](State& s) { s.holdsNetwork(nowBlocked); });
      if (!ctx_.sleepFor(e_.waits.maintainEvery)) break;
    }
    return Phase::Done;
  }

  // A retry's pause: the next attempt when it passed, the network changed or
  // the holder went; the end when the attempt was stopped.
  Phase pause(Duration d) {
    const Context step = holding();
    NetCut::Scope s(cut_.get(), step);
    if (e_.seams().retrySleep(s.ctx(), d) || s.cut() || holderWent(step)) return Phase::Attempt;
    return Phase::Done;
  }

  // A change of the physical network is worth a check at once: the supervised
  // connection probes again, and a recovery wait ends early. A running
  // attempt's retry pause, a quick retry's sleep and a health probe end early
  // as well.
  void watchNetwork() {
    Signal* recheck = &e_.recheck_;
    // The cut comes first: the check that the re-check starts clears what is
    // pending and answers this change itself. The other way round, a check
    // started by the signal could be cut by the same change a moment later and
    // end silently with no re-check left to follow it.
    netWatch_ = e_.seams().netWatchStarter([recheck, cut = cut_] {
      cut->cut();
      recheck->notify();
    });
  }

  bool blocked() const { return block_ != nullptr || held_ != nullptr; }

  void unblock() {
    if (!block_) return;
    blockerStopping_->store(true);
    block_->stop();
    block_.reset();
    logx::logf(lf_, "попытка %d: блокировка сети снята", req_.attempt);
  }

  void doBlock() {
    if (!req_.kill || block_ || ctx_.done()) return;
    auto trial = validateProfile(req_.config, std::vector<std::string>{});
    std::vector<std::string> hosts;
    std::string bootstrap;
    if (trial) {
      hosts = trial->summary.ServerHosts;
      bootstrap = trial->summary.BootstrapServer;
    }
    Result<std::shared_ptr<blocker>> b = killApps_.empty()
                                             ? e_.seams().blockerStarter(hosts, bootstrap)
                                             : e_.seams().appBlockerStarter(hosts, bootstrap, killApps_);
    if (!b) {
      logx::logf(lf_, "попытка %d: блокировку сети включить не удалось: %v", req_.attempt, b.error());
      return;
    }
    block_ = *b;
    blockerStopping_ = std::make_shared<std::atomic<bool>>(false);
    if (!killApps_.empty())
      logx::logf(lf_,
                 "попытка %d: до восстановления туннеля заблокированы выбранные программы (%d), остальные идут напрямую",
                 req_.attempt, int(killApps_.size()));
    else
      logx::logf(lf_, "попытка %d: сеть заблокирована до восстановления туннеля", req_.attempt);
  }

  void renewLease(std::shared_ptr<systemDNSLease>& lease, const char* what) {
    if (!lease || lease->Alive()) return;
    auto fresh = startSystemDNS(e_.options().TunName, ctx_);
    if (!fresh) {
      logx::logf(lf_, "%s: %v", what, fresh.error());
      return;
    }
    lease->Close();
    lease = *fresh;
  }

  bool adapterUp(const std::shared_ptr<Proc>& sb) const {
    return sb && sb->Alive() && e_.seams().tunReady(e_.options().TunName);
  }

  // Upkeep of whatever holds the network: the held adapter or the blocker is
  // replaced when it went, and its DNS lease renewed when that ended.
  void maintain() {
    if (ctx_.done()) return;
    if (held_) {
      if (adapterUp(held_->sb)) {
        renewLease(held_->dnsLease, "DNS сохранённого туннеля");
        return;
      }
      held_->stop();
      held_.reset();
    }
    if (block_) {
      if (adapterUp(block_->p)) {
        renewLease(block_->dnsLease, "DNS блокировки сети");
        return;
      }
      unblock();
      doBlock();
      return;
    }
    doBlock();
  }

  void stopHeld() {
    session::stop(held_);
    held_.reset();
  }

  // While the network is held (by the held adapter or by the blocker), an
  // attempt or a wait does not run on after the holder has gone: its program's
  // exit ends the step's own context at once, and the loop replaces the holder
  // instead of leaving the network open until the step would have ended.
  Context holding() const {
    Context step = ctx_.withCancel();
    if (held_ && held_->sb) held_->sb->Done().subscribe([step] { step.cancel(); });
    if (block_ && block_->p)
      block_->p->Done().subscribe([step, stopping = blockerStopping_] {
        if (!stopping->load()) step.cancel();
      });
    return step;
  }
  bool holderWent(const Context& step) const { return step.done() && !ctx_.done(); }

  Engine& e_;
  AttemptRequest req_;
  const Context ctx_;
  const std::vector<std::string> killApps_;
  const bool fullBlock_;
  const logx::LogFn lf_;
  std::shared_ptr<NetCut> cut_ = e_.netCut_;
  std::unique_ptr<platform::NetWatch> netWatch_;

  int retry_ = 0;
  int recoveryStep_ = 0;
  bool afterLoss_ = false;
  failure failure_;
  std::shared_ptr<session> live_;
  std::shared_ptr<session> held_;
  std::shared_ptr<blocker> block_;
  // Set before the running blocker is stopped on purpose, so that its exit is
  // not taken for its loss (see holding).
  std::shared_ptr<std::atomic<bool>> blockerStopping_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<Trace> knownDirect_;
  Trace knownDirectOther_;  // learnt with it, over the other address family
};

void Engine::run(const AttemptRequest& first) { attemptLoop(*this, first).run(); }

}  // namespace vesk::core
