/*
 * Starts a sing-box whose adapter does the blocking, points the system resolver at it, and later
 * undoes both. The DNS lease is taken only once the adapter is ready, and a failure on the way
 * stops what was already started, so the caller gets a running blocker or an error.
 */
#include "core/run/blocker.h"

#include "common/format.h"
#include "core/config/singbox.h"
#include "core/engine.h"
#include "core/proc/cores.h"

namespace vesk::core {

void blocker::stop() {
  if (routed) {
    // Cleared before the call, so a second stop, even one made from inside the hook, does not run
    // it again.
    auto hook = std::move(routed);
    routed = nullptr;
    hook();
  }
  Proc::Stop(p, kGraceSingBox);
  systemDNSLease::Close(dnsLease);
}

Result<std::shared_ptr<blocker>> Engine::startBlockerFor(const std::vector<std::string>& hosts,
                                                         const std::string& bootstrapDNS,
                                                         const std::vector<std::string>& apps) {
  TunOptions o;
  o.TunName = opt_.TunName;
  o.XrayNames = {"xray"};
  o.StrictRoute = opt_.StrictRoute;
  o.IPv6 = opt_.IPv6;
  o.BootstrapHosts = hosts;
  o.BootstrapServer = bootstrapDNS;
  o.KillApps = apps;
  o.XrayPaths = {xrayProgram(opt_.CoreDir)};
  o.ManualRoutes = !opt_.ManualRouteIface.empty();
  o.RouteIface = opt_.ManualRouteIface;
  auto config = BuildBlocker(o);
  if (!config) return fail(config.error());
  // Listening starts before sing-box does, so the adapter's announcement cannot
  // slip by between a check and the wait after it.
  const LinkWait linkWait = seams_.linkWatchStarter();
  auto p = startSingBox(opt_.CoreDir, *config);
  if (!p) return fail(p.error());
  auto sb = *p;
  // Each pause ends at the system's announcement of an interface, or at the
  // poll's step without one.
  const TimePoint deadline = SteadyClock::now() + waits.blockerUp;
  while (!adapterReady()) {
    // A process that has died ends the wait at once instead of using up the deadline.
    if (!sb->Alive() || SteadyClock::now() >= deadline) {
      keepDiag(sb);
      sb->Stop(kGraceBlockerNoAdapter);
      return fail("адаптер блокировки не поднялся");
    }
    // The smaller of the two times keeps the last pause from running past the deadline.
    if (linkWait) linkWait(Context(), std::min(SteadyClock::now() + waits.adapterPoll, deadline));
    else Context().sleepFor(waits.adapterPoll);
  }
  auto lease = startSystemDNS(opt_.TunName);
  if (!lease) {
    sb->Stop(kGraceBlockerNoAdapter);
    return fail(lease.error());
  }
  auto b = std::make_shared<blocker>();
  b->p = sb;
  b->dnsLease = *lease;
  if (!opt_.ManualRouteIface.empty()) {
    // The process and the lease both exist by now, so stop() has to undo them together.
    b->stop();
    return fail("на macOS маршруты и DNS настраивает sing-box через utun");
  }
  return b;
}

}  // namespace vesk::core
