// The connection attempt: from nothing (or from an adapter held while the tunnel
// was down) to a tunnel whose exit has been proven from the system's own point
// of view.
#include <thread>

#include "common/clock.h"
#include "common/format.h"
#include "common/queue.h"
#include "common/random.h"
#include "core/config/config.h"
#include "core/config/singbox.h"
#include "core/config/xray.h"
#include "core/probe_task.h"
#include "core/engine.h"
#include "core/proc/cores.h"
#include "core/probe/egress.h"
#include "core/proc/ports.h"
#include "core/relay/local_relay.h"
#include "core/session/session.h"

namespace vesk::core {

namespace {

constexpr const char* kErrBalancerDirect = "балансер отдал прямой выход — серверы VESK не ответили";

bool sameCountry(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The direct exit over each address family, probed side by side before the
// adapter takes the routes. The first answer is the direct exit the attempt
// compares with; the other family's answer completes it when it has arrived by
// the time the adapter comes up (after that a direct request would go through
// the tunnel, so it is no longer asked).
class DirectProbes {
 public:
  DirectProbes(const Context& parent, const std::optional<Trace>& known, const TraceEndpoints& ep)
      : ctx_(parent.withCancel()), out_(std::make_shared<BoundedQueue<Item>>(2)) {
    if (known) {
      out_->tryPush(Item{0, *known});
      pending_ = 1;
      return;
    }
    pending_ = 2;
    for (int family : {4, 6})
      threads_.emplace_back([ctx = ctx_, out = out_, family, ep] {
        out->tryPush(Item{family, probeDirectFamily(ctx, family, ep)});
      });
  }
  ~DirectProbes() { stop(); }

  // The first exit learnt, or the IPv4 probe's error when no family answered
  // (it covers the address literal, as the plain direct probe's last URL does);
  // nothing when `ctx` ended first.
  std::optional<Result<Trace>> first(const Context& ctx) {
    std::optional<vesk::Error> err;
    while (pending_ > 0) {
      auto r = out_->pop(ctx);
      if (!r) return std::nullopt;
      --pending_;
      if (r->trace) {
        first_ = *r->trace;
        return *r->trace;
      }
      if (!err || r->family == 4) err = r->trace.error();
    }
    return fail(err ? *err : Error(kErrNoEndpoint));
  }
  // The other family's exit if it has answered by now; stops the probes.
  Trace other() {
    Trace got;
    while (pending_ > 0) {
      auto r = out_->tryPop();
      if (!r) break;
      --pending_;
      if (r->trace && first_ && addressFamily(r->trace->IP) != addressFamily(first_->IP)) got = *r->trace;
    }
    stop();
    return got;
  }

 private:
  struct Item {
    int family;
    Result<Trace> trace;
  };
  void stop() {
    ctx_.cancel();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  Context ctx_;
  std::shared_ptr<BoundedQueue<Item>> out_;
  std::vector<std::jthread> threads_;
  int pending_ = 0;
  std::optional<Trace> first_;
};

}  // namespace

bool inExpectedCountry(const std::string& loc, const std::vector<std::string>& expect) {
  if (expect.empty()) return true;
  for (const auto& c : expect)
    if (sameCountry(c, loc)) return true;
  return false;
}

bool viaTunnel(const Trace& exit, const DirectExits& direct, const std::vector<std::string>& expect) {
  if (exit.IP.empty()) return false;
  const int family = addressFamily(exit.IP);
  bool sameFamilyKnown = false;
  for (const Trace* own : {&direct.first, &direct.other}) {
    if (own->IP.empty()) continue;
    if (own->IP == exit.IP || sameAddress(own->IP, exit.IP)) return false;
    if (addressFamily(own->IP) == family) sameFamilyKnown = true;
  }
  if (!inExpectedCountry(exit.Loc, expect)) return false;
  if (sameFamilyKnown || !direct.known()) return true;
  // Only exits of the other family are known: the machine's own exit over this
  // family was never seen, so only a country the user's network does not leave
  // from tells the tunnel apart from it.
  if (exit.Loc.empty()) return false;
  for (const Trace* own : {&direct.first, &direct.other}) {
    if (own->IP.empty()) continue;
    if (own->Loc.empty() || sameCountry(own->Loc, exit.Loc)) return false;
  }
  return true;
}

bool viaTunnel(const Trace& exit, const Trace& direct, const std::vector<std::string>& expect) {
  return viaTunnel(exit, DirectExits{.first = direct, .other = {}}, expect);
}

bool systemViaTunnel(const Trace& exit, const DirectExits& direct, const Trace& proxy,
                     const std::vector<std::string>& expect) {
  if (!viaTunnel(exit, direct, expect)) return false;
  return direct.known() || (!proxy.IP.empty() && sameAddress(proxy.IP, exit.IP));
}

StartResult Engine::start(const AttemptRequest& req, const std::optional<Trace>& knownDirect,
                                  std::function<void()> unblock, std::shared_ptr<session> held) {
  const Context& ctx = req.ctx;
  const int64_t n = req.attempt;
  const auto& vals = req.vals();
  logx::LogFn lf = opt_.Log ? opt_.Log->fn() : logx::LogFn();
  auto stageTo = [&](EngineStage stage) { set(n, [stage](State& st) { st.stepTo(stage); }); };

  // 1. Reuse the held adapter when it is still up and its program runs.
  const bool reusing = held && held->sb && held->sb->Alive() && adapterReady();
  std::shared_ptr<session> s;
  std::optional<Trace> known = knownDirect;
  if (reusing) {
    s = held;
    s->expect = req.expect;
    if (!known) known = s->direct;
  } else {
    session::stop(held);
    held.reset();
  }

  bool cleaned = false;
  auto cleanup = [&] {
    if (cleaned || !s) return;
    cleaned = true;
    if (reusing) {
      s->enterLost();
      Proc::Stop(s->xray, kGraceXray);
      s->xray.reset();
    } else {
      s->stop();
    }
  };
  auto giveUp = [&](failure f) -> StartResult {
    cleanup();
    return {reusing ? s : nullptr, std::move(f)};
  };
  auto withdraw = [&]() -> StartResult {
    cleanup();
    return {};
  };

  if (!reusing) {
    auto pass = randHex(16);
    if (!pass) return giveUp({"internal", "не удалось создать ключ локального канала"});
    s = std::make_shared<session>();
    s->log = opt_.Log;
    s->user = "vesk";
    s->pass = *pass;
    s->expect = req.expect;
    s->tunName = opt_.TunName;
    s->watchdogAfter = waits.cleanupWatchdog;
    // 2. Ports of the new core.
    auto socks = freePort();
    if (!socks) return giveUp({"internal", "нет свободного порта"});
    auto dns = freeUDPTCP();
    if (!dns) return giveUp({"internal", "нет свободного порта"});
    s->socksPort = *socks;
    s->dnsPort = *dns;
  }

  // 3. The core's configuration, bound to the physical interface.
  auto built = BuildXray(req.config, s->socksPort, s->user, s->pass, s->dnsPort, vals.directDomains);
  if (!built) return giveUp({"config_invalid", built.error().message()});
  const XraySummary& sum = built->summary;
  std::string xrayConfig = prepareXrayEgress(ctx, built->config, EgressEnv::system(), lf);
  logx::logf(lf,
             "попытка %d: конфиг %q: исходящих %d (серверов %d), балансеры %v, правил %d, dns=%v, observatory=%v, "
             "fallback=%v, убраны inbounds %v",
             n, sum.Remarks, sum.Outbounds, sum.Servers, sum.Balancers, sum.Rules, sum.DNS, sum.Observatory,
             sum.Fallback, sum.RemovedInbounds);

  // 4. The direct exit, probed beside the core's start.
  const TraceEndpoints ep = endpoints;
  DirectProbes directProbe(ctx, known, ep);

  // 5. The core.
  stageTo(EngineStage::Core);
  const TimePoint coreStarted = SteadyClock::now();
  std::optional<ProcessIdentity> identity;
  if (opt_.XrayIdentity) identity = *opt_.XrayIdentity;
  auto core = startXray(opt_.CoreDir, xrayConfig, identity);
  if (!core) return giveUp({"core_missing", core.error().message()});
  s->xray = *core;
  auto xray = s->xray;

  // 6. Its SOCKS port.
  auto ready = waitTCP(ctx, strf("127.0.0.1:%d", s->socksPort), waits.coreReady, [xray] { return xray->Alive(); });
  if (!ready) {
    const bool alive = xray->Alive();
    failure f = coreReadinessFailure(ready.error(), alive);
    logx::logf(lf, "попытка %d: core readiness failed code=%s alive=%t elapsed_ms=%d", n, f.code, alive,
               millisSince(coreStarted));
    if (!alive)
      if (auto code = xray->exitCode()) logx::logf(lf, "попытка %d: core exit_code=%d", n, *code);
    keepDiag(xray);
    if (ctx.done()) return withdraw();
    return giveUp(f);
  }

  // 7. A server behind the core, and the direct exit to compare it with.
  stageTo(EngineStage::Server);
  const int socksPort = s->socksPort;
  const std::string user = s->user, pass = s->pass;
  ProbeTask serverProbe(ctx, [socksPort, user, pass, ep](const Context& c) {
    return ProbeSocks(c, socksPort, user, pass, ep);
  });
  auto directResult = directProbe.first(ctx);
  if (!directResult) return withdraw();
  if (!*directResult) {
    logx::logf(lf, "попытка %d: прямой выход не определён: %v", n, directResult->error());
  } else {
    s->direct = **directResult;
    logx::logf(lf, "попытка %d: прямой выход %s (%s)", n, s->direct.MaskedIP(), s->direct.Loc);
  }
  const bool directKnown = !s->direct.IP.empty();

  // 8-9. Probe until a server answers from an exit that proves the tunnel.
  const TimePoint serverDeadline =
      SteadyClock::now() + (directKnown ? waits.serverKnownDirect : waits.serverNoDirect);
  Trace proxy;
  for (bool first = true;; first = false) {
    Result<Trace> got = fail("");
    if (first) {
      auto r = serverProbe.take(ctx);
      if (!r) return withdraw();
      got = std::move(*r);
    } else {
      got = ProbeSocks(serverProbe.ctx(), socksPort, user, pass, ep);
    }
    if (ctx.done()) return withdraw();
    if (got && viaTunnel(*got, s->directs(), req.expect)) {
      proxy = *got;
      break;
    }
    std::string lastErr = got ? std::string(kErrBalancerDirect) : got.error().message();
    if (!xray->Alive()) {
      keepDiag(xray);
      return giveUp({"core_crashed", "ядро Xray завершилось"});
    }
    if (SteadyClock::now() >= serverDeadline) {
      keepDiag(xray);
      if (!directKnown) return giveUp({"no_internet", "нет доступа в интернет"});
      return giveUp({"server_unreachable", lastErr});
    }
    if (!req.pause(waits.serverRetry)) return withdraw();
  }

  // 10. The server answers.
  s->proxy = proxy;
  logx::logf(lf, "попытка %d: сервер отвечает, выход %s (%s)", n, proxy.MaskedIP(), proxy.Loc);
  const fastOptions& fast = vals.fast;

  if (reusing) {
    // 11. The held adapter goes back to carrying the tunnel.
    if (auto st = s->leaveLost(); !st) {
      logx::logf(lf, "попытка %d: адаптер не вернулся в режим туннеля: %v", n, st.error());
      return giveUp({"tun_failed", "адаптер VESK не вернулся в режим туннеля"});
    }
  } else {
    // 12. A new adapter.
    if (fast.enabled) {
      auto relay = newLocalRelay(relayBackend{uint16_t(s->socksPort), uint16_t(s->dnsPort)});
      if (!relay) {
        const bool transient = transientLocalChannelError(relay.error());
        logx::logf(lf, "попытка %d: local relay start failed temporary=%t: %v", n, transient, relay.error());
        return giveUp(localChannelFailure(relay.error(), transient));
      }
      s->relay = std::shared_ptr<localRelay>(std::move(*relay));
    }
    s->config = req.config;
    s->profile = state().Profile;
    s->attempt = n;
    s->fastKey = fast.policy;
    std::vector<std::string> hosts = fast.hosts;
    hosts.insert(hosts.end(), sum.ServerHosts.begin(), sum.ServerHosts.end());
    s->bootstrapHosts = uniq(std::move(hosts));

    stageTo(EngineStage::Tun);
    std::shared_ptr<tunMode> mode;
    if (!vals.killApps.empty()) {
      auto m = prepareTunMode();
      if (!m)
        logx::logf(lf, "попытка %d: управление адаптером не подготовлено, при обрыве будет прежняя блокировка", n);
      else
        mode = *m;
    }

    TunOptions o;
    o.TunName = opt_.TunName;
    o.SocksPort = s->tunSocksPort();
    o.User = s->user;
    o.Pass = s->pass;
    o.DNSPort = s->tunDNSPort();
    o.BootstrapHosts = s->bootstrapHosts;
    o.BootstrapServer = sum.BootstrapServer;
    o.XrayNames = {"xray"};
    o.XrayPaths = {xrayProgram(opt_.CoreDir)};
    o.DirectApps = vals.directApps;
    o.StrictRoute = opt_.StrictRoute;
    o.IPv6 = opt_.IPv6;
    o.ManualRoutes = !opt_.ManualRouteIface.empty();
    o.RouteIface = opt_.ManualRouteIface;
    if (mode) {
      o.KillApps = vals.killApps;
      o.ControlPort = mode->port;
      o.ControlSecret = mode->secret;
    }
    auto sbConfig = BuildSingBox(o);
    if (!sbConfig) return giveUp({"internal", sbConfig.error().message()});

    // The last moment a direct request still leaves directly.
    s->directOther = knownDirect ? req.knownDirectOther : directProbe.other();
    if (unblock) unblock();
    // Listening starts before sing-box does, so the adapter's announcement
    // cannot slip by between a check and the wait after it.
    const LinkWait linkWait = seams_.linkWatchStarter();
    auto sb = startSingBox(opt_.CoreDir, *sbConfig);
    if (!sb) return giveUp({"core_missing", sb.error().message()});
    s->sb = *sb;

    // The adapter appears once sing-box has set it up: each pause ends at the
    // system's announcement of an interface, or at the poll's step without one.
    const TimePoint adapterDeadline = SteadyClock::now() + waits.adapterUp;
    while (!adapterReady()) {
      if (ctx.done()) return withdraw();
      if (!s->sb->Alive() || SteadyClock::now() >= adapterDeadline) {
        keepDiag(s->sb);
        return giveUp({"tun_failed", "не удалось создать сетевой адаптер VESK"});
      }
      if (linkWait) linkWait(ctx, std::min(SteadyClock::now() + waits.adapterPoll, adapterDeadline));
      else ctx.sleepFor(waits.adapterPoll);
      if (ctx.done()) return withdraw();
    }
    if (!opt_.ManualRouteIface.empty())
      return giveUp({"tun_failed", "маршрут: на macOS маршруты и DNS настраивает sing-box через utun"});
    if (mode) {
      auto sbProc = s->sb;
      if (auto st = mode->ready(ctx, [sbProc] { return sbProc->Alive(); }); !st)
        logx::logf(lf, "попытка %d: управление адаптером недоступно (%v), при обрыве будет прежняя блокировка", n,
                   st.error());
      else
        s->mode = mode;
    }
  }

  // 13. The system resolver, pointed at the adapter.
  if (s->dnsLease && !s->dnsLease->Alive()) {
    s->dnsLease->Close();
    s->dnsLease.reset();
  }
  if (!s->dnsLease) {
    auto lease = startSystemDNS(opt_.TunName, ctx);
    if (ctx.done()) {
      if (lease) s->dnsLease = *lease;  // released by the clean-up
      return withdraw();
    }
    if (!lease) return giveUp({"tun_failed", "DNS: " + lease.error().message()});
    s->dnsLease = *lease;
  }

  // 14-15. An ordinary request from the system must leave through the tunnel.
  stageTo(EngineStage::Verify);
  const TimePoint verifyDeadline = SteadyClock::now() + waits.verify;
  for (;;) {
    auto sys = ProbeSystem(ctx, ep);
    if (ctx.done()) return withdraw();
    const bool passes = sys && systemViaTunnel(*sys, s->directs(), s->proxy, req.expect);
    const bool running = s->dnsAlive() && s->sb && s->sb->Alive() && s->xray && s->xray->Alive();
    if (passes && running && adapterReady()) {
      s->proxy = *sys;
      logx::logf(lf, "попытка %d: подтверждено — системный запрос вышел через %s (%s), прямой %s", n,
                 sys->MaskedIP(), sys->Loc, s->direct.MaskedIP());
      return {s, std::nullopt};
    }
    if (!running) {
      keepDiag(s->sb);
      keepDiag(s->xray);
      return giveUp({"core_crashed", "ядро завершилось во время проверки"});
    }
    if (SteadyClock::now() >= verifyDeadline) {
      std::optional<vesk::Error> lastErr;
      if (!sys) lastErr = sys.error();
      keepSystemVerificationDiag(s, lastErr);
      return giveUp({"verify_failed",
                     lastErr ? "контрольный запрос не прошёл через туннель" : "контрольный запрос ушёл мимо туннеля"});
    }
    if (!req.pause(waits.verifyRetry)) return withdraw();
  }
}

}  // namespace vesk::core
