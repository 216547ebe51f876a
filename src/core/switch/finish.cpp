// Finishing a switch on the supervising task: commit the relay to the prepared
// core, prove the whole system path through it, and either adopt it (retiring
// the old core) or point the relay back and keep the old server. Every commit is
// preceded by a re-check under the lock, since a newer request may supersede
// this one at any moment.
#include "common/clock.h"
#include "common/format.h"
#include "common/scope_exit.h"
#include "core/engine.h"
#include "core/proc/cores.h"
#include "core/relay/local_relay.h"
#include "core/session/session.h"
#include "core/switch/switch.h"
#include "logx/redact.h"

namespace vesk::core {

void Engine::finishSwitch(const Context& ctx, const std::shared_ptr<session>& s,
                          const std::shared_ptr<switchRequest>& req, std::shared_ptr<preparedSwitch> prepared,
                          std::optional<vesk::Error> err) {
  const logx::LogFn lf = opt_.Log ? opt_.Log->fn() : logx::LogFn();
  // The prepared core stops on every way out but its adoption.
  ScopeExit stopPrepared([&] {
    if (prepared) Proc::Stop(prepared->process, switchTimes.coreGrace);
  });

  // 1.
  if (!switchCurrent(req) || ctx.done()) return;
  // 2.
  if (err) {
    board_.failed(req, logx::Redact(err->message()), SteadyClock::now() - req->started);
    switchFailed(req, s);
    return;
  }
  // 3.
  if (!prepared) {
    switchFailed(req, s);
    return;
  }
  // 4. A broken running connection is the supervisor's to handle as a loss.
  const bool broken = (s->xray && !s->xray->Alive()) || (s->sb && !s->sb->Alive()) || !s->dnsAlive() ||
                      !adapterReady();
  if (broken) return;

  const relayBackend oldBackend{uint16_t(s->socksPort), uint16_t(s->dnsPort)};
  auto pointBack = [&] {
    if (s->relay) s->relay->commit(oldBackend);
  };
  // 5.
  {
    std::lock_guard g(mu_);
    if (!board_.pending(req) || req->ctx.done() || ctx.done()) return;
    if (s->relay) s->relay->commit(prepared->backend);
    st_.switchVerifying();
    publishLocked();
  }
  // 6.
  const auto& verifier = seams_.switchVerifier;
  Result<Trace> sys = switchProbe(
      req->ctx.withTimeout(switchTimes.verify),
      [&](const Context& c) -> Result<Trace> {
        if (!verifier) return fail("проверка недоступна");
        return verifier(c);
      },
      switchTimes);
  const bool traceOK = sys && viaTunnel(*sys, s->directs(), req->expect);
  const bool passed = traceOK && systemViaTunnel(*sys, s->directs(), prepared->proxy, req->expect);
  const bool coreExited = !prepared->process || !prepared->process->Alive();
  // 7.
  if (!passed || coreExited || !switchCurrent(req) || ctx.done()) {
    pointBack();
    if (switchCurrent(req)) {
      std::string reason;
      if (!sys)
        reason = "проверка через VPN: " + logx::Redact(sys.error().message());
      else if (traceOK)
        reason = coreExited ? "новое ядро остановилось после подготовки" : "проверка нового выхода не завершена";
      else
        reason = strf("выход через VPN подтвердил страну %s, ожидались %v; прямой выход=%t", sys->Loc, req->expect,
                      s->directs().holds(sys->IP));
      board_.failed(req, reason, SteadyClock::now() - req->started);
    }
    switchFailed(req, s);
    return;
  }
  // 8.
  std::shared_ptr<Proc> old;
  std::string exitLoc;
  {
    std::lock_guard g(mu_);
    if (!board_.pending(req) || req->ctx.done() || ctx.done()) {
      pointBack();
      return;
    }
    old = s->xray;
    s->xray = prepared->process;
    s->socksPort = prepared->backend.socks;
    s->dnsPort = prepared->backend.dns;
    s->proxy = *sys;
    s->expect = req->expect;
    s->config = req->config;
    s->profile = req->profile;
    s->attempt = req->attempt;
    stopPrepared.release();
    board_.confirm(req, "переключение подтверждено", SteadyClock::now() - req->started);
    st_.switchConfirmed(s->profile, s->expect, unixMillis(),
                        ExitInfo{sys->Loc, MaskIP(sys->IP), MaskIP(s->direct.IP)});
    exitLoc = sys->Loc;
    publishLocked();
  }
  // 9. Teardown waits for the retirement (its "retired" stage).
  // The task holds the old core only: the session owns and joins it.
  if (old) s->retired.go([old, grace = switchTimes.retiredGrace](const Context&) { Proc::Stop(old, grace); });
  // 10.
  logx::logf(lf, "попытка %d: быстрое переключение подтверждено (%s) за %d мс, адаптер и DNS сохранены",
             req->attempt, exitLoc, millis(SteadyClock::now() - req->started));
}

FastSwitcher::FastSwitcher(Engine& e, const Context& ctx, const std::shared_ptr<session>& s,
                           std::shared_ptr<Signal> wake)
    : e_(e), ctx_(ctx), s_(s), wake_(std::move(wake)), results_(std::make_shared<BoundedQueue<switchResult>>(4)) {
  if (!s_ || !s_->relay) return;
  active_ = true;
  e_.registerFast(s_, ctx_, wake_);
}

FastSwitcher::~FastSwitcher() {
  if (!active_) return;
  e_.unregisterFast(s_);
  // The preparations end with their requests, which unregistering cancelled.
  tasks_.wait();
  while (auto r = results_->tryPop())
    if (r->prepared) Proc::Stop(r->prepared->process, e_.switchTimes.coreGrace);
}

void FastSwitcher::startPreparation(std::shared_ptr<switchRequest> req) {
  s_->attempt = req->attempt;
  auto snap = std::make_shared<switchSnapshot>(
      switchSnapshot{.user = s_->user, .pass = s_->pass, .direct = s_->direct, .directOther = s_->directOther});
  Engine* e = &e_;
  auto results = results_;
  auto wake = wake_;
  // The group joins tasks that have ended as new ones start, so a flood of
  // requests keeps only the live ones.
  tasks_.go([e, req, snap, results, wake](const Context&) {
    if (!req->ctx.sleepFor(e->switchTimes.delay)) return;
    const auto& override = e->seams().prepareSwitchOverride;
    Result<std::shared_ptr<preparedSwitch>> r =
        override ? override(req->ctx, req, snap) : e->prepareSwitch(req->ctx, req, snap);
    switchResult res{req, r ? *r : nullptr, r ? std::nullopt : std::optional<Error>(r.error())};
    auto prepared = res.prepared;
    if (!results->push(std::move(res), req->ctx)) {
      if (prepared) Proc::Stop(prepared->process, e->switchTimes.coreGrace);
      return;
    }
    if (wake) wake->notify();
  });
}

bool FastSwitcher::poll() {
  if (!active_) return false;
  if (auto req = e_.takeSwitchRequest()) startPreparation(std::move(req));
  bool finished = false;
  while (auto r = results_->tryPop()) {
    e_.finishSwitch(ctx_, s_, r->request, r->prepared, r->err);
    finished = true;
  }
  return finished;
}

}  // namespace vesk::core
