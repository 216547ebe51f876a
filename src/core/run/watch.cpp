// Supervision of a live connection: waits for whatever can end it (a program
// exiting, the resolver lease ending, the attempt being stopped) and proves the
// tunnel periodically and on request. Returns the reason the connection was lost.
#include <atomic>
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/queue.h"
#include "common/scope_exit.h"
#include "common/task_group.h"
#include "core/engine.h"
#include "core/probe_task.h"
#include "core/run/health.h"
#include "core/session/session.h"
#include "core/switch/switch.h"

namespace vesk::core {

namespace {

constexpr const char* kLostAdapter = "адаптер исчез";
constexpr const char* kLostHealth = "три проверки подряд не прошли через туннель";
constexpr int kFailuresToLose = 3;
constexpr Duration kProbeGrace = std::chrono::milliseconds(200);

// The failed-check count and the degraded flag of one watch, and the check
// itself. Runs on the attempt task only.
class HealthCheck {
 public:
  HealthCheck(Engine& e, const Context& ctx, const std::shared_ptr<session>& s, TaskGroup& inflight)
      : e_(e), ctx_(ctx), s_(s), inflight_(inflight) {}

  // Empty: the connection stays (the check passed, failed short of the limit,
  // or was skipped); otherwise the reason it is lost.
  std::string run(const char* trigger) {
    if (e_.state().Switching) return {};
    const std::string& tun = e_.options().TunName;
    if (!e_.seams().tunReady(tun)) return kLostAdapter;
    const TimePoint started = SteadyClock::now();
    bool cut = false;
    Result<Trace> r = probe(cut);
    if (ctx_.done()) return {};
    // The physical network changed under the probe: its answer speaks of the
    // old network, and the re-check that the change asked for follows at once.
    if (cut) return {};
    if (e_.state().Switching) return {};
    const session& s = *s_;
    const bool valid = healthVerdict(r, s);
    failures_ = valid ? 0 : failures_ + 1;
    std::optional<vesk::Error> err;
    if (!r) err = r.error();
    const std::string ip = r ? r->IP : std::string();
    if (const auto& log = e_.log())
      log->Printf("попытка %d: health trigger=%s valid=%t category=%s failures=%d elapsed_ms=%d exit_country=%s "
                  "expected=%v direct_equal=%t proxy_equal=%t error=%v",
                  s.attempt, trigger, valid, valid ? std::string("ok") : systemHealthCategory(err), failures_,
                  millisSince(started), r ? r->Loc : std::string(), s.expect, s.directs().holds(ip),
                  !ip.empty() && ip == s.proxy.IP, err);
    if (!valid) {
      if (!degraded_) {
        degraded_ = true;
        toVerify();
        if (const auto& recorder = e_.seams().healthRecorderOverride) recorder(ctx_, s_, err);
        else e_.recordHealthFailure(ctx_, s_, err);
      }
      if (failures_ >= kFailuresToLose) return kLostHealth;
    } else if (degraded_) {
      backToConnected();
      degraded_ = false;
    }
    return {};
  }

  int failures() const { return failures_; }

  // The probe under its limit. A probe may overrun its context (a name lookup
  // in progress cannot be abandoned by the HTTP client), so it runs on a task of
  // its own that the check stops waiting for at the limit; the engine waits for
  // such a task before it goes away.
  Result<Trace> probe(bool& cut) {
    const Duration limit = e_.health.waits.probe;
    // A change before the probe starts is answered by this probe itself.
    e_.networkCut().clear();
    NetCut::Scope changes(&e_.networkCut(), ctx_);
    // The engine's group outlives the check: the engine going away ends the
    // probe too.
    ProbeTask task(inflight_, changes.ctx().withTimeout(limit), e_.seams().healthProbe);
    // A probe that honours its context answers right at the limit: a moment's
    // grace lets its own error through.
    auto r = task.take(changes.ctx(), SteadyClock::now() + limit + kProbeGrace);
    task.cancel();
    cut = changes.cut();
    if (cut) return fail(Error::canceled());
    if (!r) return fail(Error::timeout("context deadline exceeded"));
    return *r;
  }

  // A finished fast switch proves the new path itself: a later failure starts a
  // new episode.
  void resetAfterSwitch() {
    const State st = e_.state();
    if (st.steadyConnected()) {
      failures_ = 0;
      degraded_ = false;
    }
  }

 private:
  // A connected session whose check failed shows it is verifying.
  void toVerify() {
    if (!e_.state().healthCheckApplies()) return;
    e_.set(s_->attempt, [](State& st) {
      if (st.healthCheckApplies()) st.healthFailed();
    });
  }
  // Back to connected, only from the verifying state toVerify made.
  void backToConnected() {
    if (!e_.state().healthRecoveryApplies()) return;
    e_.set(s_->attempt, [](State& st) {
      if (st.healthRecoveryApplies()) st.healthPassed();
    });
  }

  Engine& e_;
  const Context& ctx_;
  const std::shared_ptr<session>& s_;
  TaskGroup& inflight_;
  int failures_ = 0;
  bool degraded_ = false;
};

}  // namespace

std::string Engine::watch(const Context& ctx, int64_t, const std::shared_ptr<session>& s) {
  // Every event wakes the same one-slot signal; the loop then looks at what
  // happened, so no event is lost between two waits. An event's subscribers run
  // before it counts as fired, so each one records its own flag first.
  auto wake = std::make_shared<Signal>();
  auto notify = [wake] { wake->notify(); };
  struct Ended {
    std::atomic<bool> sb{false}, dns{false};
    // The core that exited: a fast switch replaces the session's core, and the
    // retired one's exit is no loss.
    std::atomic<const Proc*> xray{nullptr};
  };
  auto gone = std::make_shared<Ended>();
  if (s->sb) s->sb->Done().subscribe([gone, wake] {
    gone->sb = true;
    wake->notify();
  });
  auto watchCore = [gone, wake](const std::shared_ptr<Proc>& core) {
    gone->xray = nullptr;
    if (core) core->Done().subscribe([gone, wake, p = core.get()] {
      gone->xray = p;
      wake->notify();
    });
  };
  std::shared_ptr<Proc> watchedCore = s->xray;
  watchCore(watchedCore);
  if (s->dnsLease) s->dnsLease->Done().subscribe([gone, wake] {
    gone->dns = true;
    wake->notify();
  });
  auto reg = ctx.onDone(notify);

  // The engine's re-check signal is taken while this watch runs (a recovery
  // wait takes it otherwise); a small task hands it over to the loop.
  auto recheckTaken = std::make_shared<std::atomic<bool>>(false);
  CancelScope forwarding(ctx);
  std::jthread forwarder([this, fctx = forwarding.ctx(), recheckTaken, wake] {
    while (recheck_.wait(fctx)) {
      recheckTaken->store(true);
      wake->notify();
    }
  });
  ScopeExit stopForwarder([&] {
    forwarding.ctx().cancel();
    if (forwarder.joinable()) forwarder.join();
  });

  // A switchable session (one with a relay) takes switch requests and prepared
  // results through `wake`; on every way out the switcher unregisters, waits for
  // its preparation tasks and stops every prepared core still queued.
  FastSwitcher fast(*this, ctx, s, wake);

  HealthCheck check(*this, ctx, s, healthProbes_);
  const Duration every = opt_.HealthEvery;
  TimePoint next = SteadyClock::now() + every;
  for (;;) {
    if (ctx.done()) return "остановлено";
    if (gone->sb || (s->sb && !s->sb->Alive())) {
      keepDiag(s->sb);
      return "адаптер sing-box завершился";
    }
    if (gone->dns || !s->dnsAlive()) return "системный DNS VPN отключён";
    if ((s->xray && gone->xray == s->xray.get()) || (s->xray && !s->xray->Alive())) {
      keepDiag(s->xray);
      return "ядро Xray завершилось";
    }
    if (fast.poll()) {
      if (s->xray != watchedCore) {
        watchedCore = s->xray;
        watchCore(watchedCore);
      }
      check.resetAfterSwitch();
      next = SteadyClock::now() + every;
      continue;
    }

    const char* trigger = nullptr;
    if (recheckTaken->exchange(false))
      trigger = "recheck";
    else if (SteadyClock::now() >= next)
      trigger = "timer";
    if (trigger) {
      std::string reason = check.run(trigger);
      if (!reason.empty()) return reason;
      const Duration interval = check.failures() > 0 ? std::min(every, health.waits.afterFailure) : every;
      next = SteadyClock::now() + interval;
      continue;
    }
    wake->wait(ctx, next);
  }
}

}  // namespace vesk::core
