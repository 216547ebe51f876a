// What one connection attempt carries from `connect` to the code that brings the
// connection up and supervises it: the request itself, the values that every
// later step reads (split-tunnel lists and the fast-switch options), and the
// waits of the attempt, kept together so that in-process tests can shorten them.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "core/probe/probe.h"

namespace vesk::core {

using namespace std::chrono_literals;

// Whether the connection may later switch servers in place, which server hosts
// its adapter routes directly, and the digest of its routing policy.
struct fastOptions {
  bool enabled = false;
  std::vector<std::string> hosts;
  std::string policy;
};

// The four values of the attempt context.
struct AttemptValues {
  std::vector<std::string> directDomains;  // directDomainsContextKey
  std::vector<std::string> directApps;     // directAppsContextKey
  std::vector<std::string> killApps;       // killAppsContextKey (empty unless the kill switch is on)
  fastOptions fast;                        // fastContextKey
};

// The one wait of the attempt task that a change of the machine's physical
// network ends early (a retry pause, a quick retry's sleep, a health probe): what
// failed on the old network may pass on the new one. The task runs one such wait
// at a time; a change between two waits ends the next one at once.
class NetCut {
 public:
  void cut() {
    std::lock_guard g(mu_);
    if (current_)
      current_->cancel();
    else
      pending_ = true;
  }
  // Forgets a change that the caller answers anyway by what it starts now.
  void clear() {
    std::lock_guard g(mu_);
    pending_ = false;
  }

  // A wait under `parent` that a change ends.
  class Scope {
   public:
    Scope(NetCut* slot, const Context& parent) : slot_(slot), parent_(parent), ctx_(parent.withCancel()) {
      if (!slot_) return;
      std::lock_guard g(slot_->mu_);
      if (slot_->pending_) ctx_.cancel();
      slot_->pending_ = false;
      slot_->current_ = ctx_;
    }
    ~Scope() {
      if (!slot_) return;
      std::lock_guard g(slot_->mu_);
      slot_->current_.reset();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    const Context& ctx() const { return ctx_; }
    // The network changed during the wait (as opposed to the parent ending).
    bool cut() const { return ctx_.done() && !parent_.done(); }

   private:
    NetCut* slot_;
    Context parent_;
    Context ctx_;
  };

 private:
  std::mutex mu_;
  std::optional<Context> current_;
  bool pending_ = false;
};

// One attempt as the attempt task runs it. The context ends when the attempt is
// stopped; the values never change during the attempt.
struct AttemptRequest {
  Context ctx;
  int64_t attempt = 0;
  nlohmann::json config;
  std::vector<std::string> expect;
  bool kill = false;
  std::shared_ptr<const AttemptValues> values = std::make_shared<AttemptValues>();
  // Ends a retry pause early when the physical network changes. Optional.
  std::shared_ptr<NetCut> netChange;
  // The direct exit of the other address family, handed on with a known direct
  // exit (the supervisor's, after a loss, when the direct path may be blocked);
  // empty when it was never learnt.
  Trace knownDirectOther;

  const AttemptValues& vals() const { return *values; }
  // Pauses for d, or less when the network changes; false when the attempt ended.
  bool pause(Duration d) const {
    NetCut::Scope s(netChange.get(), ctx);
    s.ctx().sleepFor(d);
    return !ctx.done();
  }
};

// The fixed waits of an attempt and of its teardown. Production uses these
// values; tests make them short.
struct AttemptWaits {
  Duration coreReady = 12s;          // the Xray core's SOCKS port
  Duration serverKnownDirect = 30s;  // server loop, direct exit known
  Duration serverNoDirect = 14s;     // server loop, direct exit unknown
  Duration serverRetry = 2s;         // between server probes
  Duration adapterUp = 20s;          // the adapter interface appearing
  Duration adapterPoll = 200ms;
  Duration verify = 25s;             // the system probe through the tunnel
  Duration verifyRetry = 1500ms;
  Duration cleanupWatchdog = 3s;     // a teardown stage reported as slow
  Duration blockerUp = 15s;          // a blocking adapter appearing
  Duration maintainEvery = 2s;       // upkeep of a held adapter or a blocker
  // The schedule of retries after a lost connection: the first retry after
  // afterLoss, the quick retries that follow after quickRetryWait, and once
  // they are spent the recovery waits, doubling from recoveryFirst up to
  // recoveryLongest.
  Duration afterLoss = 1500ms;
  Duration quickRetryStep = 3s;
  Duration recoveryFirst = 15s;
  Duration recoveryLongest = 60s;

  // The pause before quick retry `retry` (2 and on): `retry` steps.
  Duration quickRetryWait(int retry) const { return quickRetryStep * retry; }
  // The wait before recovery attempt `step` (1 and on).
  Duration recoveryWait(int step) const {
    Duration d = recoveryFirst;
    for (int i = 1; i < step && d < recoveryLongest; ++i) d = std::min(d * 2, recoveryLongest);
    return d;
  }
};

// The fixed waits of a fast server switch. Production uses these values; tests
// make them short.
struct SwitchWaits {
  Duration delay = 50ms;              // before a preparation starts
  Duration prepare = 10s;             // the whole preparation
  Duration portLimit = 6s;            // the new core's SOCKS port
  Duration portPoll = 20ms;
  Duration portDial = 100ms;
  Duration probeRetryFirst = 100ms;   // after the first failed probe
  Duration probeRetrySecond = 200ms;  // after the second
  Duration verify = 5s;               // the system path through the new core
  Duration coreGrace = 1s;            // a prepared core that is not adopted
  Duration retiredGrace = 3s;         // the old core after a confirmed switch
};

}  // namespace vesk::core
