// The attempt task: brings the connection up, supervises it, recovers it after
// a loss, and keeps the network blocked while the tunnel is down when the kill
// switch asks for it. It releases everything before it returns, so "idle" is
// published only once nothing is held.
#include <atomic>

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

int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

void Engine::run(const attemptRequest& first) {
  attemptRequest req = first;
  const Context& ctx = first.ctx;
  const auto& killApps = first.vals().killApps;
  const bool fullBlock = first.kill && killApps.empty();
  logx::LogFn lf = opt_.Log ? opt_.Log->fn() : logx::LogFn();

  int retry = 0;
  int recoveryStep = 0;
  bool afterLoss = false;
  std::shared_ptr<session> held;
  std::shared_ptr<blocker> block;
  std::optional<Trace> knownDirect;
  Trace knownDirectOther;  // learnt with it, over the other address family

  auto blocked = [&] { return block != nullptr || held != nullptr; };
  // Set before the running blocker is stopped on purpose, so that its exit is
  // not taken for its loss (see holding below).
  auto blockerStopping = std::make_shared<std::atomic<bool>>(false);
  auto unblock = [&] {
    if (!block) return;
    blockerStopping->store(true);
    block->stop();
    block.reset();
    logx::logf(lf, "попытка %d: блокировка сети снята", req.attempt);
  };
  auto doBlock = [&] {
    if (!req.kill || block || ctx.done()) return;
    auto trial = BuildXray(req.config, 1, "u", "p", 2, std::vector<std::string>{});
    std::vector<std::string> hosts;
    std::string bootstrap;
    if (trial) {
      hosts = trial->Summary.ServerHosts;
      bootstrap = trial->Summary.BootstrapServer;
    }
    Result<std::shared_ptr<blocker>> b = fail("блокировка сети недоступна");
    if (!killApps.empty()) {
      b = seams_.appBlockerStarter(hosts, bootstrap, killApps);
    } else {
      b = seams_.blockerStarter(hosts, bootstrap);
    }
    if (!b) {
      logx::logf(lf, "попытка %d: блокировку сети включить не удалось: %v", req.attempt, b.error());
      return;
    }
    block = *b;
    blockerStopping = std::make_shared<std::atomic<bool>>(false);
    if (!killApps.empty())
      logx::logf(lf, "попытка %d: до восстановления туннеля заблокированы выбранные программы (%d), остальные идут напрямую",
                 req.attempt, int(killApps.size()));
    else
      logx::logf(lf, "попытка %d: сеть заблокирована до восстановления туннеля", req.attempt);
  };
  auto renewLease = [&](std::shared_ptr<systemDNSLease>& lease, const char* what) {
    if (!lease || lease->Alive()) return;
    auto fresh = startSystemDNS(opt_.TunName, ctx);
    if (!fresh) {
      logx::logf(lf, "%s: %v", what, fresh.error());
      return;
    }
    lease->Close();
    lease = *fresh;
  };
  auto adapterUp = [&](const std::shared_ptr<Proc>& sb) {
    return sb && sb->Alive() && adapterReady();
  };
  auto maintain = [&] {
    if (ctx.done()) return;
    if (held) {
      if (adapterUp(held->sb)) {
        renewLease(held->dnsLease, "DNS сохранённого туннеля");
        return;
      }
      held->stop();
      held.reset();
    }
    if (block) {
      if (adapterUp(block->p)) {
        renewLease(block->dnsLease, "DNS блокировки сети");
        return;
      }
      unblock();
      doBlock();
      return;
    }
    doBlock();
  };
  auto stopHeld = [&] {
    session::stop(held);
    held.reset();
  };
  struct atExit {
    std::function<void()> fn;
    ~atExit() { fn(); }
  } releaseAll{[&] {
    stopHeld();
    unblock();
  }};

  // While the network is held (by the held adapter or by the blocker), an
  // attempt or a wait does not run on after the holder has gone: its program's
  // exit ends the step's own context at once, and the loop replaces the holder
  // instead of leaving the network open until the step would have ended.
  auto holding = [&]() -> Context {
    Context step = ctx.withCancel();
    if (held && held->sb) held->sb->Done().subscribe([step] { step.cancel(); });
    if (block && block->p)
      block->p->Done().subscribe([step, stopping = blockerStopping] {
        if (!stopping->load()) step.cancel();
      });
    return step;
  };
  auto holderWent = [&](const Context& step) { return step.done() && !ctx.done(); };

  // A change of the physical network is worth a check at once: the supervised
  // connection probes again, and a recovery wait ends early.
  // A running attempt's retry pause, a quick retry's sleep and a health probe
  // end early as well.
  std::unique_ptr<platform::NetWatch> netWatch;
  netWatch = seams_.netWatchStarter([this, cut = netCut_] {
    recheck_.notify();
    cut->cut();
  });
  // The retry sleep: true when the full time passed or the network changed,
  // false when the step ended.
  auto quickRetrySleep = [&](const Context& step, Duration d) {
    netCut::scope s(netCut_.get(), step);
    return seams_.retrySleep(s.ctx(), d) || s.cut();
  };

  for (;;) {
    if (ctx.done()) return;
    if (block) maintain();
    if (held && !adapterUp(held->sb)) {
      stopHeld();
      doBlock();
      const bool b = blocked();
      set(req.attempt, [b](State& s) { s.holdsNetwork(b); });
    }
    std::function<void()> unblockFn;
    if (block) unblockFn = unblock;
    attemptRequest stepReq = req;
    stepReq.ctx = holding();
    // A change seen before this step began is already answered by starting it.
    netCut_->clear();
    stepReq.netChange = netCut_;
    stepReq.knownDirectOther = knownDirectOther;
    StartResult res = seams_.startOverride ? seams_.startOverride(stepReq, knownDirect, unblockFn, held)
                                           : start(stepReq, knownDirect, unblockFn, held);
    if (ctx.done()) {
      if (res.sess && res.sess != held) res.sess->stop();
      return;
    }
    if (holderWent(stepReq.ctx) && !(res.sess && !res.fail)) {
      // Given up because the held adapter or the blocker went: replace it first.
      if (res.sess && res.sess != held) res.sess->stop();
      continue;
    }
    if (res.fail) {
      const failure f = *res.fail;
      if (res.sess && holdTun(res.sess, req.kill, fullBlock)) {
        held = res.sess;
      } else {
        if (res.sess) res.sess->stop();
        if (held && held != res.sess) held->stop();
        held.reset();
      }
      logx::logf(lf, "попытка %d: ошибка %s", req.attempt, f.code + ": " + f.msg);
      const bool canRetry = retriable(f.code);
      if (retry > 0 && retry < opt_.MaxRetries && canRetry) {
        ++retry;
        if (!held) doBlock();
        const int r = retry;
        const bool b = blocked();
        set(req.attempt, [r, b](State& s) { s.quickRetry(r, b); });
        const Context step = holding();
        if (!quickRetrySleep(step, std::chrono::seconds(3) * retry) && !holderWent(step)) return;
        continue;
      }
      if (afterLoss && canRetry) {
        if (!held) doBlock();
        if (recoveryStep < 3) ++recoveryStep;
        const Duration wait = std::chrono::seconds(15) * (1 << (recoveryStep - 1));
        const bool b = blocked();
        set(req.attempt, [&f, b](State& s) { s.recoveryWait(StateError{f.code, f.msg}, b); });
        const Context step = holding();
        if (!seams_.recoveryWait(step, wait, recheck_, maintain) && !holderWent(step)) return;
        continue;
      }
      // The failure is final.
      const bool firstOfRun = retry == 0 && !afterLoss;
      if (retry > 0 && !held) doBlock();
      const bool b = blocked();
      set(req.attempt, [&f, b](State& s) { s.finalFailure(StateError{f.code, f.msg}, b); });
      if (!req.kill || (firstOfRun && !blocked())) {
        while (!ctx.done()) ctx.sleepFor(std::chrono::hours(1));
        return;
      }
      while (!ctx.done()) {
        maintain();
        const bool nowBlocked = blocked();
        set(req.attempt, [nowBlocked](State& s) { s.holdsNetwork(nowBlocked); });
        if (!ctx.sleepFor(waits.maintainEvery)) break;
      }
      return;
    }
    if (!res.sess) return;  // withdrawn: the context has ended

    // Connected.
    std::shared_ptr<session> s = res.sess;
    held.reset();
    retry = 0;
    const ExitInfo exit{s->proxy.Loc, s->proxy.MaskedIP(), s->direct.MaskedIP()};
    const int64_t now = unixMillisNow();
    set(req.attempt, [&exit, now](State& st) { st.attemptSucceeded(exit, now); });
    const std::string reason =
        seams_.watchOverride ? seams_.watchOverride(ctx, req.attempt, s) : watch(ctx, req.attempt, s);
    if (!ctx.done())
      logx::logf(lf,
                 "попытка %d: причина потери до очистки: %s; xray_alive=%t tun_alive=%t dns_owner_alive=%t "
                 "adapter_up=%t",
                 s->attempt, reason, s->xray && s->xray->Alive(), s->sb && s->sb->Alive(), s->dnsAlive(),
                 adapterReady());
    if (s->relay) {
      req.attempt = s->attempt;
      req.config = s->config;
      req.expect = s->expect;
      const std::string profile = s->profile;
      set(req.attempt, [&profile](State& st) { st.lostSwitchable(profile); });
    }
    if (!ctx.done())
      set(req.attempt, [](State& st) { st.connectionLost(); });
    if (holdTun(s, req.kill, fullBlock)) {
      Proc::Stop(s->xray, kGraceXray);
      s->xray.reset();
      held = s;
      knownDirect = s->direct;
      knownDirectOther = s->directOther;
    } else {
      s->stop();
    }
    if (ctx.done()) return;
    logx::logf(lf, "попытка %d: соединение потеряно (%s), восстанавливаем", req.attempt, reason);
    if (req.kill && !s->direct.IP.empty()) {
      knownDirect = s->direct;
      knownDirectOther = s->directOther;
    }
    retry = 1;
    if (!held) doBlock();
    const bool b = blocked();
    set(req.attempt, [b](State& st) { st.firstRetryAfterLoss(b); });
    recoveryStep = 0;
    afterLoss = true;
    const Context step = holding();
    if (!quickRetrySleep(step, std::chrono::milliseconds(1500)) && !holderWent(step)) return;
  }
}

}  // namespace vesk::core
