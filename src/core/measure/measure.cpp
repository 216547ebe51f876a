// The measurement job: its start under the engine's operation lock, its task,
// its stop, and the measurement itself.
#include "core/measure/measure.h"

#include "common/clock.h"
#include "common/format.h"
#include "common/random.h"
#include "common/scope_exit.h"
#include "core/config/policy.h"
#include "core/config/xray.h"
#include "core/engine.h"
#include "core/proc/cores.h"
#include "core/proc/ports.h"

namespace vesk::core {

namespace {

MeasureState measureFailed(const char* code) {
  MeasureState m;
  m.Status = kMeasureError;
  m.Code = code;
  return m;
}

// The measurement core never follows the built-in direct-site list.
DomainList noDirectDomains() { return std::vector<std::string>{}; }

}  // namespace

nlohmann::ordered_json toJSON(const MeasureState& m) {
  nlohmann::ordered_json j;
  j["status"] = m.Status;
  if (m.Milliseconds != 0) j["milliseconds"] = m.Milliseconds;
  if (!m.Country.empty()) j["country"] = m.Country;
  if (m.CheckedAt != 0) j["checkedAt"] = m.CheckedAt;
  if (!m.Code.empty()) j["code"] = m.Code;
  return j;
}

Result<MeasureState> Engine::StartMeasure(const nlohmann::json& config, const std::vector<std::string>& expect) {
  std::lock_guard op(opMu_);
  const State st = state();
  if (closing_ || st.Status != EngineStatus::Idle || st.Blocked) return fail(kMeasureBusy);
  if (!validateProfile(config, noDirectDomains())) return fail(kMeasureBadProfile);

  std::shared_ptr<std::jthread> previous;
  Context ctx = Context().withTimeout(measureTimes.job);
  auto done = std::make_shared<Event>();
  MeasureState checking;
  {
    std::lock_guard g(measure.mu);
    if (measure.state.Status == kMeasureChecking) return measure.state;
    previous = std::move(measure.task);
    measure.cancel = ctx;
    measure.done = done;
    measure.state = MeasureState{};
    measure.state.Status = kMeasureChecking;
    checking = measure.state;
  }
  // The previous task has written its result already; it may still be firing
  // its signal.
  if (previous && previous->joinable()) previous->join();

  auto task = std::make_shared<std::jthread>([this, ctx, done, config, expect] {
    MeasureState result = measureServer(ctx, config, cleanLocs(expect));
    result.CheckedAt = unixMillis();
    {
      std::lock_guard g(measure.mu);
      measure.state = result;
    }
    ctx.cancel();
    done->fire();
  });
  std::lock_guard g(measure.mu);
  measure.task = std::move(task);
  return checking;
}

MeasureState Engine::MeasureStatus() const {
  std::lock_guard g(measure.mu);
  return measure.state;
}

void Engine::stopMeasure() {
  std::optional<Context> cancel;
  std::shared_ptr<Event> done;
  std::shared_ptr<std::jthread> task;
  {
    std::lock_guard g(measure.mu);
    cancel = measure.cancel;
    done = measure.done;
    task = measure.task;
  }
  if (cancel) cancel->cancel();
  if (done) done->wait(Context());
  if (task && task->joinable() && task->get_id() != std::this_thread::get_id()) task->join();
}

MeasureState Engine::measureServer(const Context& ctx, const nlohmann::json& config,
                                   const std::vector<std::string>& expect) {
  const TraceEndpoints ep = endpoints;
  const MeasureWaits w = measureTimes;

  // 1. The user's own exit; a failure only changes which exit checks apply.
  Result<Trace> direct = ProbeDirect(ctx.withTimeout(w.directProbe), ep);

  // 2-4. Ports and credentials of the measurement core.
  auto socksPort = freePort();
  if (!socksPort) return measureFailed(kMeasureProbeStart);
  auto dnsPort = freeUDPTCP();
  if (!dnsPort) return measureFailed(kMeasureProbeStart);
  auto user = randHex(16);
  auto pass = randHex(24);
  if (!user || !pass) return measureFailed(kMeasureProbeStart);

  // 5. The profile with the real ports and credentials.
  auto built = BuildXray(config, *socksPort, *user, *pass, *dnsPort, noDirectDomains());
  if (!built) return measureFailed(kMeasureConfigInvalid);

  // 6. A core of the job's own, stopped on every way out.
  std::optional<ProcessIdentity> identity;
  if (opt_.XrayIdentity) identity = *opt_.XrayIdentity;
  auto started = startXray(opt_.CoreDir, built->config, identity, kLabelXrayCheck);
  if (!started) return measureFailed(kMeasureProbeStart);
  std::shared_ptr<Proc> core = *started;
  ScopeExit stopCore([core, grace = w.coreGrace] { Proc::Stop(core, grace); });

  // 7. Its SOCKS port.
  if (!waitTCP(ctx, strf("127.0.0.1:%d", *socksPort), w.coreReady, [core] { return core->Alive(); }))
    return measureFailed(kMeasureProbeStart);

  // 8-9. The server's exit.
  const TimePoint probed = SteadyClock::now();
  Result<Trace> socks = ProbeSocks(ctx.withTimeout(w.socksProbe), *socksPort, *user, *pass, ep);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - probed);
  if (!socks) return measureFailed(ctx.done() ? kMeasureCancelled : kMeasureServerUnreachable);

  // 10-11. Only an exit that differs from the user's own, or lies in an
  // expected country, proves that traffic went through the server.
  if (direct && socks->IP == direct->IP) return measureFailed(kMeasureExitUnconfirmed);
  if (!direct || !expect.empty()) {
    if (expect.empty()) return measureFailed(kMeasureExitUnconfirmed);
    if (!inExpectedCountry(socks->Loc, expect)) return measureFailed(kMeasureUnexpectedExit);
  }

  // 12.
  MeasureState ok;
  ok.Status = kMeasureAvailable;
  ok.Milliseconds = took.count();
  ok.Country = socks->Loc;
  return ok;
}

}  // namespace vesk::core
