// The engine's commanding operations: connect (validate everything, then replace
// the running attempt), and Disconnect / Shutdown (stop it and publish "idle"
// only once everything it held is released).
#include "common/format.h"
#include "core/config/policy.h"
#include "core/config/split_lists.h"
#include "core/config/xray.h"
#include "core/engine.h"
#include "core/probe/probe.h"

namespace vesk::core {

namespace {

constexpr size_t kMaxProfileRunes = 256;

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

Result<int64_t> Engine::connect(const ConnectRequest& req) {
  std::lock_guard op(opMu_);
  if (closing_) return fail("internal: служба останавливается");
  if (codePoints(req.profile) > kMaxProfileRunes) return fail("config_invalid: слишком длинное имя профиля");
  if (req.exclusions.size() > 2) return fail("config_invalid: неверные исключения");

  std::optional<std::vector<std::string>> domainsIn;  // absent: the built-in list
  std::vector<std::string> appsIn;
  if (!req.exclusions.empty()) domainsIn = req.exclusions[0];
  if (req.exclusions.size() > 1 && req.exclusions[1]) appsIn = *req.exclusions[1];
  auto domains = NormalizeDirectDomains(domainsIn);
  if (!domains) return fail(errorf("%s: %w", "config_invalid", domains.error()));
  auto apps = NormalizeDirectApps(appsIn);
  if (!apps) return fail(errorf("%s: %w", "config_invalid", apps.error()));
  auto killApps = NormalizeDirectApps(req.killApps);
  if (!killApps) return fail(errorf("%s: %w", "config_invalid", killApps.error()));
  // A direct site that covers the trace endpoints' names would send every probe
  // past the server: the tunnel could never be proven, and each attempt would
  // fail its verification with no word about the list that caused it.
  if (siteCovering(*domains, {kTraceWebHost, kTraceResolverHost}))
    return fail("config_invalid: сайт в исключениях уводит из туннеля проверку подключения");

  std::vector<std::string> policyApps = *apps;
  if (req.kill)
    for (const auto& p : *killApps) policyApps.push_back("kill:" + p);

  auto hosts = normalizeBootstrapHosts(req.serverHosts);
  if (!hosts) return fail(errorf("%s: %w", "config_invalid", hosts.error()));

  // A running server measurement ends (its core stopped, its result written)
  // before anything of the connection starts.
  stopMeasure();

  std::vector<std::string> expect = cleanLocs(req.expect);

  auto trial = validateProfile(req.config, *domains);
  if (!trial) {
    const char* code = trial.error().is(kErrNoProxyTag) ? "config_stub" : "config_invalid";
    return fail(errorf("%s: %w", code, trial.error()));
  }

  // A live switchable connection may take the request in place: the adapter,
  // its routes and the system resolver stay, only the core behind the relay changes.
  if (req.fastSwitch && req.switchable) {
    auto [n, accepted] = queueSwitch(req.config, req.profile, expect, req.kill, *domains, policyApps, *hosts);
    if (accepted) return n;
  }

  stopCurrent(false);

  auto values = std::make_shared<AttemptValues>();
  values->directDomains = *domains;
  values->directApps = *apps;
  if (req.kill) values->killApps = *killApps;
  values->fast.enabled = req.switchable;
  values->fast.hosts = *hosts;
  values->fast.policy = fastPolicy(req.config, req.kill, *domains, policyApps);

  AttemptRequest ar;
  ar.config = req.config;
  ar.expect = expect;
  ar.kill = req.kill;
  ar.values = values;
  auto scope = std::make_shared<CancelScope>(Context());
  ar.ctx = scope->ctx();
  {
    std::lock_guard g(mu_);
    ar.attempt = ++attempt_;
    cancel_ = scope;
    st_ = State::started(ar.attempt, req.profile, expect);
    publishLocked();
  }
  if (opt_.Log)
    opt_.Log->Printf("попытка %d: подключение, профиль %q, блокировка при обрыве: %v, только программ: %d",
                     ar.attempt, req.profile, req.kill, req.kill ? int(killApps->size()) : 0);
  // The task ends before the engine goes: stopCurrent joins it.
  auto task = std::make_shared<std::jthread>([this, ar] {
    if (seams_.runOverride) seams_.runOverride(ar);
    else run(ar);
  });
  std::lock_guard g(mu_);
  task_ = task;
  return ar.attempt;
}

void Engine::stopCurrent(bool publish) {
  cancelSwitches();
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
      set(n, [](State& s) { s.disconnecting(); });
    cancel.reset();  // ends the attempt's context
    if (task->joinable()) task->join();
    if (publish) {
      set(n, [](State& s) { s = State::idle(); });
      if (opt_.Log) opt_.Log->Printf("попытка %d: отключено, адаптер снят", n);
    }
  } else if (publish) {
    set(n, [](State& s) { s = State::idle(); });
  }
}

void Engine::Disconnect() {
  std::lock_guard g(opMu_);
  stopCurrent(true);
}

void Engine::Shutdown() {
  std::lock_guard g(opMu_);
  closing_ = true;
  stopMeasure();
  stopCurrent(true);
}

}  // namespace vesk::core
