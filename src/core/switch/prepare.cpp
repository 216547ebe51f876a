// Preparing a switch: the new core on fresh ports with the session's own SOCKS
// credentials (so neither the relay's clients nor sing-box notice), its port,
// and proof that it reaches an acceptable exit. Runs in its own task, beside
// the live connection; shared state is touched only through switchCurrent and
// recordSwitchStat.
#include <cerrno>

#include "common/clock.h"
#include "common/format.h"
#include "core/config/xray.h"
#include "core/engine.h"
#include "core/proc/cores.h"
#include "core/probe/egress.h"
#include "core/session/session.h"
#include "core/switch/switch.h"

namespace vesk::core {

// Decides which probe failures are worth another try. Cancellation is tested first, so an error
// that is both cancelled and timed out is final. A closed stream, a reset, a broken pipe and a
// timeout count as passing trouble; any other error ends the probing at once.
bool transientSwitchProbe(const Error& err) {
  if (err.isCanceled()) return false;
  if (err.has(ErrKind::Eof)) return true;
  if (err.hasErrno(ECONNRESET) || err.hasErrno(EPIPE)) return true;
  return err.isTimeout();
}

// Runs the probe up to three times and returns the first success. For example, an EOF waits
// probeRetryFirst, a timeout on the second try waits probeRetrySecond, and the third error is
// returned as it is. finishSwitch uses the same loop for its system check.
Result<Trace> switchProbe(const Context& ctx, const std::function<Result<Trace>(const Context&)>& probe,
                          const SwitchWaits& waits) {
  std::optional<Error> last;
  for (int tryNo = 1; tryNo <= 3; ++tryNo) {
    if (ctx.done()) return fail(ctx.errOrCanceled());
    Result<Trace> r = probe(ctx);
    if (r) return r;
    // When the context ended during the probe, its own error replaces whatever the interrupted
    // probe reported, so the caller sees the cancellation or deadline.
    if (ctx.done()) return fail(ctx.errOrCanceled());
    if (!transientSwitchProbe(r.error()) || tryNo == 3) return r;
    if (!ctx.sleepFor(tryNo == 1 ? waits.probeRetryFirst : waits.probeRetrySecond)) return fail(ctx.errOrCanceled());
  }
  return fail("проверка не выполнена");  // not reached
}

Status waitSwitchPort(const Context& ctx, const std::string& address, const std::function<bool()>& alive,
                      const SwitchWaits& waits) {
  const Context limited = ctx.withTimeout(waits.portLimit);
  const WaitTCPOptions opt{.dialLimit = waits.portDial,
                           .pollEvery = waits.portPoll,
                           .firstStep = WaitTCPOptions{}.firstStep,
                           .sleep = {}};
  auto st = waitTCP(limited, address, waits.portLimit, alive, opt);
  // A core that exited keeps its own error even if the limit has passed as well; otherwise an
  // ended context explains the failure better than the last dial does.
  if (!st && !isProcessExited(st.error()) && limited.done()) return fail(limited.errOrCanceled());
  return st;
}

Result<std::shared_ptr<preparedSwitch>> Engine::prepareSwitch(const Context& parent,
                                                              const std::shared_ptr<switchRequest>& req,
                                                              const std::shared_ptr<switchSnapshot>& snap) {
  // One deadline covers every step below, and a request cancelled by its owner ends them too,
  // because the context derives from the request's.
  const Context ctx = parent.withTimeout(switchTimes.prepare);
  const logx::LogFn lf = opt_.Log ? opt_.Log->fn() : logx::LogFn();

  // Up to the core's start a failure can simply return, as no process exists yet. After it, each
  // failure must go through abandon or the new core would be left running.
  auto socks = freePort();
  if (!socks) return fail(socks.error());
  auto dns = freeUDPTCP();
  if (!dns) return fail(dns.error());
  auto built = BuildXray(req->config, *socks, snap->user, snap->pass, *dns, req->domains);
  if (!built) return fail(built.error());
  const std::string config = prepareXrayEgress(ctx, built->config, EgressEnv::system(), lf);

  const TimePoint coreStarted = SteadyClock::now();
  auto started = seams_.switchCoreStarter(config);
  if (!started) return fail(started.error());
  std::shared_ptr<Proc> core = *started;

  // Every way out but success: the core's output for the diagnostics while the
  // switch is still the user's newest, then the core stops.
  auto abandon = [&](Error err) -> Result<std::shared_ptr<preparedSwitch>> {
    if (switchCurrent(req)) keepDiag(core);
    Proc::Stop(core, switchTimes.coreGrace);
    return fail(std::move(err));
  };

  auto ready = waitSwitchPort(ctx, strf("127.0.0.1:%d", *socks), [core] { return core->Alive(); }, switchTimes);
  if (!ready) return abandon(errorf("новое ядро не запустилось: %w", ready.error()));
  const Duration tookCore = SteadyClock::now() - coreStarted;
  recordSwitchStat(req, "ядро готово", tookCore);
  logx::logf(lf, "попытка %d: новое ядро готово за %d мс", req->attempt,
             millis(tookCore));

  const int port = *socks;
  const std::string user = snap->user, pass = snap->pass;
  const auto& proxyProbe = seams_.switchProxyProbe;
  auto probed = switchProbe(
      ctx,
      [&](const Context& c) -> Result<Trace> {
        if (!proxyProbe) return fail("проверка недоступна");
        return proxyProbe(c, port, user, pass);
      },
      switchTimes);
  if (!probed) return abandon(errorf("проверка нового сервера: %w", probed.error()));
  // An answer alone is not enough: the exit must differ from the known direct ones and lie in an
  // expected country. With DE expected, "de" passes because case is ignored, while FR is refused.
  if (!viaTunnel(*probed, DirectExits{.first = snap->direct, .other = snap->directOther}, req->expect))
    return abandon(errorf("новый сервер подтвердил страну %s, ожидались %v", probed->Loc, req->expect));
  // The probe may succeed just as the deadline passes or the core dies, so both are checked once
  // more before the handover.
  if (ctx.done() || !core->Alive()) return abandon(Error("подготовка отменена"));

  // From here the receiver must stop the process: the preparation task does so if it cannot queue
  // the result, and finishSwitch does so unless it adopts the core.
  auto out = std::make_shared<preparedSwitch>();
  out->process = core;
  out->backend = relayBackend{uint16_t(*socks), uint16_t(*dns)};
  out->proxy = *probed;
  return out;
}

}  // namespace vesk::core
