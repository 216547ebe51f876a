/*
 * Tears a connection down in a fixed order and describes its tunnel to the code that holds or
 * releases it. Each teardown step runs through one wrapper that logs its start and duration, while
 * a helper thread reports a step that takes too long. The tunnel process stops before the DNS
 * lease closes, and the core and relay follow.
 */
#include "core/session/session.h"

#include <condition_variable>
#include <thread>

#include "common/clock.h"
#include "core/proc/cores.h"
#include "core/relay/local_relay.h"

namespace vesk::core {

namespace {

// Reports a stage that is still running after `after`, once; disarmed when destroyed.
class StageWatchdog {
 public:
  StageWatchdog(Duration after, std::function<void()> report)
      : thread_([this, after, report = std::move(report)](std::stop_token st) {
          std::unique_lock lk(mu_);
          // The predicate is constantly false, so wait_for returns false on timeout and on stop
          // alike; stop_requested tells the two apart.
          if (!cv_.wait_for(lk, st, after, [] { return false; }) && !st.stop_requested()) report();
        }) {}
  ~StageWatchdog() {
    thread_.request_stop();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  // Declared last so that the mutex and condition variable exist before the thread starts using
  // them.
  std::jthread thread_;
};

}  // namespace

session::session() = default;

session::~session() = default;

// The action runs on the caller's thread; the watchdog only logs and never interrupts it. Its
// scope closes first, so a waiting line cannot follow the done line.
void session::stage(const char* name, const std::function<void()>& action) {
  const TimePoint started = SteadyClock::now();
  auto lg = log;
  if (lg) lg->Printf("cleanup stage=%s start", name);
  {
    StageWatchdog dog(watchdogAfter, [lg, name, started] {
      if (lg) lg->Printf("cleanup stage=%s waiting_ms=%d", name, millisSince(started));
    });
    action();
  }
  if (lg) lg->Printf("cleanup stage=%s done_ms=%d", name, millisSince(started));
}

void session::stop() {
  std::lock_guard g(stopMu_);
  if (routed) {
    // A moved-from std::function has an unspecified value, so the explicit reset makes a repeated
    // stop skip the hook.
    auto hook = std::move(routed);
    routed = nullptr;
    stage("routes", hook);
  }
  stage("tun", [&] { Proc::Stop(sb, kGraceSingBox); });
  if (dnsLease && log) dnsLease->setCleanupLog(log->fn());
  stage("dns", [&] {
    systemDNSLease::Close(dnsLease);
    dnsLease.reset();
  });
  stage("xray", [&] { Proc::Stop(xray, kGraceXray); });
  stage("relay", [&] {
    if (relay) relay->close();
  });
  stage("retired", [&] { retired.wait(); });
}

// With a relay the tunnel is given the relay's port, otherwise the session's own.
int session::tunSocksPort() const { return relay ? relay->ports().first : socksPort; }

int session::tunDNSPort() const { return relay ? relay->ports().second : dnsPort; }

TunSession session::tun() const {
  TunSession t;
  t.mode = mode;
  t.singBox = sb;
  t.tunName = tunName;
  if (log) t.log = log->fn();
  return t;
}

bool session::enterLost() {
  auto t = tun();
  // The qualifier is required: inside the member, the bare name would find the member itself.
  return core::enterLost(t);
}

Status session::leaveLost() {
  auto t = tun();
  return core::leaveLost(t);
}

}  // namespace vesk::core
