// The connection engine: at most one running attempt, the published state and its
// subscribers, and the seams through which it reaches the work outside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/queue.h"
#include "common/task_group.h"
#include "core/attempt.h"
#include "core/engine_state.h"
#include "core/measure/measure.h"
#include "core/probe/probe.h"
#include "core/proc/proc.h"
#include "core/run/health.h"
#include "core/switch/switchboard.h"
#include "platform/netwatch.h"
#include "logx/logger.h"

namespace vesk::core {

// Records of the attempt, supervision and fast-switch work, reached only through
// the engine's seams.
struct session;
struct blocker;
struct switchRequest;
struct switchSnapshot;
struct preparedSwitch;

struct Options {
  std::string CoreDir;
  std::string TunName;
  bool StrictRoute = false;
  bool IPv6 = false;
  std::shared_ptr<logx::Logger> Log;
  int MaxRetries = 0;
  std::chrono::milliseconds HealthEvery{0};
  std::string ManualRouteIface;
  std::shared_ptr<ProcessIdentity> XrayIdentity;
};

using StateQueue = BoundedQueue<State>;

// A connect request as the control channel hands it over. `exclusions` holds the
// direct domains and then the direct programs; an absent list of direct domains
// stands for the built-in one.
struct ConnectRequest {
  nlohmann::json config;
  std::string profile;
  std::vector<std::string> expect;
  bool kill = false;
  bool switchable = false;
  bool fastSwitch = false;
  std::vector<std::string> serverHosts;
  std::vector<std::string> killApps;
  std::vector<std::optional<std::vector<std::string>>> exclusions;
};

// Whether a probed exit proves the tunnel. It must have an address that is none
// of the user's own exits, and be in one of the expected countries when any are
// expected. A difference proves the tunnel only against an own exit of the same
// address family: a machine that left from one address over IPv4 may leave from
// another, never seen, over IPv6. So when only exits of the other family are
// known, the exit must also be in another country than every one of them (the
// two families of one network leave from one country). With no own exit known
// at all, the difference cannot be checked and the country rule alone applies.
bool viaTunnel(const Trace& exit, const DirectExits& direct, const std::vector<std::string>& expect);
bool viaTunnel(const Trace& exit, const Trace& direct, const std::vector<std::string>& expect);
// The same for a request of the system itself: with no own exit known it must
// also have left from the address the server probe saw.
bool systemViaTunnel(const Trace& exit, const DirectExits& direct, const Trace& proxy,
                     const std::vector<std::string>& expect);
// Whether an exit's country is one of the expected ones (any is when none
// are): the one rule of the attempt, the health check, a switch and the server
// measurement. Letter case does not count, since the trace endpoint reports
// the country as it pleases while the expected codes are cleaned to upper case.
bool inExpectedCountry(const std::string& loc, const std::vector<std::string>& expect);
// Sleeps unless the context ends first (the retrySleep seam).
bool sleepCtx(const Context& ctx, Duration d);
// Waits before the next recovery attempt: true when the wait passed or a re-check
// arrived, false when the context ended; runs `maintain` at once and every tick.
bool waitRecoveryRetry(const Context& ctx, Duration wait, Signal& recheck, const std::function<void()>& maintain,
                       Duration tick = std::chrono::seconds(2));
// The category of a failed system verification, for the diagnostics.
std::string darwinSystemVerificationCategory(const std::optional<vesk::Error>& err);

// A started session, or the failure that stopped it; neither when the attempt
// was withdrawn because its context ended. A failure may come with the held
// session it reused, so that the supervisor can go on holding its adapter.
struct StartResult {
  std::shared_ptr<session> sess;
  std::optional<failure> fail;
};
// Ends at the system's announcement of a network interface (true), the
// context's end or `until`.
using LinkWait = std::function<bool(const Context&, TimePoint until)>;

// What the engine reaches outside itself, given once to NewEngine, so nothing
// here changes under a running attempt. NewEngine fills every empty field with
// the production binding named beside it, except the overrides of the engine's
// own stages: those stay empty in production, and the engine then runs the
// stage itself. In-process tests replace a seam to pin the work around it.
struct EngineSeams {
  // The engine's own stages: the attempt task (run), the attempt (start), the
  // supervision (watch), a fast switch's preparation (prepareSwitch) and the
  // health diagnostics (recordHealthFailure).
  std::function<void(const AttemptRequest&)> runOverride;
  std::function<StartResult(const AttemptRequest&, const std::optional<Trace>& direct, std::function<void()> unblock,
                            std::shared_ptr<session> held)>
      startOverride;
  std::function<std::string(const Context&, int64_t attempt, const std::shared_ptr<session>&)> watchOverride;
  std::function<Result<std::shared_ptr<preparedSwitch>>(const Context&, const std::shared_ptr<switchRequest>&,
                                                        const std::shared_ptr<switchSnapshot>&)>
      prepareSwitchOverride;
  std::function<void(const Context&, const std::shared_ptr<session>&, const std::optional<vesk::Error>&)>
      healthRecorderOverride;

  // sleepCtx: true when the full duration passed, false when the context ended.
  std::function<bool(const Context&, Duration)> retrySleep;
  // waitRecoveryRetry, ticking every `maintainEvery` of the attempt's waits.
  std::function<bool(const Context&, Duration, Signal& recheck, std::function<void()> maintenance)> recoveryWait;
  // TunUp: the adapter exists and is up.
  std::function<bool(const std::string& name)> tunReady;
  // ProbeSystem over the engine's trace endpoints.
  std::function<Result<Trace>(const Context&)> healthProbe;
  // A blocking adapter for the whole network, or for the given programs only.
  std::function<Result<std::shared_ptr<blocker>>(const std::vector<std::string>& hosts,
                                                 const std::string& bootstrapDNS)>
      blockerStarter;
  std::function<Result<std::shared_ptr<blocker>>(const std::vector<std::string>& hosts,
                                                 const std::string& bootstrapDNS,
                                                 const std::vector<std::string>& apps)>
      appBlockerStarter;
  // The Xray core of a fast switch, started as the session's core is.
  std::function<Result<std::shared_ptr<Proc>>(const std::string& xrayConfig)> switchCoreStarter;
  // ProbeSystem over the engine's trace endpoints.
  std::function<Result<Trace>(const Context&)> switchVerifier;
  // ProbeSocks over the engine's trace endpoints, 2 seconds per request.
  std::function<Result<Trace>(const Context&, int port, const std::string& user, const std::string& password)>
      switchProxyProbe;
  // Watches the physical network for the attempt task; `onChange` runs after
  // each settled change. A starter that returns nothing leaves the task unwatched.
  std::function<std::unique_ptr<platform::NetWatch>(std::function<void()> onChange)> netWatchStarter;
  // Listens for the system's announcements of network interfaces (watchLinks);
  // nothing leaves the adapter's wait to its poll.
  std::function<LinkWait()> linkWatchStarter;
};

// The production listener for announcements of network interfaces, or nothing
// when the system offers none.
LinkWait startLinkWatch();

class attemptLoop;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static constexpr size_t kSubscriberQueue = 16;
  static constexpr size_t kSwitchStats = Switchboard::kStats;

  using StartResult = core::StartResult;
  using LinkWait = core::LinkWait;

  // An empty field of `seams` is filled with the production binding; the
  // record never changes afterwards.
  static std::shared_ptr<Engine> NewEngine(Options opt, EngineSeams seams = {});
  // Cancels and waits for a running attempt (without publishing).
  ~Engine();

  State state() const;
  struct Subscription {
    std::shared_ptr<StateQueue> queue;
    std::function<void()> cancel;
  };
  Subscription Subscribe();
  std::vector<std::string> Diagnostics() const;
  void Recheck();
  // The pending re-check signal, taken by the supervision loop.
  Signal& recheckSignal() { return recheck_; }
  // The wait of the attempt task that a change of the physical network ends.
  NetCut& networkCut() { return *netCut_; }

  // Applies `change` and publishes when `attempt` is still the newest attempt;
  // false (and nothing published) for a superseded attempt.
  bool set(int64_t attempt, const std::function<void(State&)>& change);

  // Stops the running attempt (if any), publishing "disconnecting" and then "idle".
  void Disconnect();
  // As Disconnect, and refuses every later connect.
  void Shutdown();
  bool closing() const;

  // Validates a connect request completely, then stops the running attempt and
  // starts a new attempt task; returns the new attempt's number as soon as it
  // runs. A refusal is "code: reason" and changes nothing.
  Result<int64_t> connect(const ConnectRequest& req);

  // The attempt: brings one connection up.
  StartResult start(const AttemptRequest& req, const std::optional<Trace>& direct, std::function<void()> unblock,
                    std::shared_ptr<session> held);
  // The attempt task: returns once the attempt context
  // has ended and everything the attempt held is released.
  void run(const AttemptRequest& req);

  // Failure diagnostics: the output of the process that failed, or of both
  // programs when the system path could not be proven.
  void keepDiag(const std::shared_ptr<Proc>& p);
  void keepSystemVerificationDiag(const std::shared_ptr<session>& s, const std::optional<vesk::Error>& err);

  // Supervises a live connection until it is lost.
  std::string watch(const Context& ctx, int64_t attempt, const std::shared_ptr<session>& s);
  // Health diagnostics, once per degraded episode, and
  // the service's and its programs' resources within them.
  void recordHealthFailure(const Context& ctx, const std::shared_ptr<session>& s,
                           const std::optional<vesk::Error>& err);
  void logHealthResources(const Context& ctx, const std::shared_ptr<session>& s);
  // Whether a failed or lost session keeps its adapter to block the network.
  bool holdTun(const std::shared_ptr<session>& s, bool kill, bool fullBlock);
  // A blocking adapter for the whole network, or only for `apps` when given.
  Result<std::shared_ptr<blocker>> startBlockerFor(const std::vector<std::string>& hosts,
                                                   const std::string& bootstrapDNS,
                                                   const std::vector<std::string>& apps);

  // The attempt's and teardown's fixed waits; tests shorten them before connecting.
  AttemptWaits waits;
  // Where the attempt's probes go (the production trace endpoints unless a test
  // points them at a fixture).
  TraceEndpoints endpoints = TraceEndpoints::production();
  // Supervision's waits and the tools its diagnostics run; tests shorten and
  // replace them.
  HealthEnv health;

  // Server measurement: starts a job while nothing else runs ("vpn_busy"
  // otherwise, "invalid_config" for a profile that does not build) or reports
  // the running one; the state of the current or last job; cancels a running
  // job and returns once its task has written its result and ended.
  Result<MeasureState> StartMeasure(const nlohmann::json& config, const std::vector<std::string>& expect);
  MeasureState MeasureStatus() const;
  void stopMeasure();
  // The measurement itself (run by the job's task), without CheckedAt.
  MeasureState measureServer(const Context& ctx, const nlohmann::json& config, const std::vector<std::string>& expect);
  // The measurement slot, and the job's fixed waits (tests shorten them).
  measureJob measure;
  MeasureWaits measureTimes;

  // Replaces the captured failure diagnostics.
  void setDiag(std::vector<std::string> lines);
  void addSwitchStat(std::string line);

  // Fast server switching. queueSwitch offers a connect request to the live
  // switchable connection: (the switch's attempt number, true) when accepted,
  // (0, false) when a full reconnect is needed.
  std::pair<int64_t, bool> queueSwitch(const nlohmann::json& config, const std::string& profile,
                                       const std::vector<std::string>& countries, bool kill,
                                       const std::vector<std::string>& domains,
                                       const std::vector<std::string>& programs,
                                       const std::vector<std::string>& hosts);
  // The request is still the pending one, its number the newest and its context live.
  bool switchCurrent(const std::shared_ptr<switchRequest>& req) const;
  // The supervising loop of a session with a relay: it accepts switches from
  // registration until unregistration; `wake` is notified when a request is queued.
  void registerFast(const std::shared_ptr<session>& s, const Context& ctx, std::shared_ptr<Signal> wake = nullptr);
  void unregisterFast(const std::shared_ptr<session>& s);
  // A live switchable connection is registered and would consider a switch.
  bool fastRegistered() const;
  // Cancels a pending switch and drops a queued request.
  void cancelSwitches();
  // The queued request, if any (taken by the supervising loop).
  std::shared_ptr<switchRequest> takeSwitchRequest();
  // The new core, proven to reach an acceptable exit.
  Result<std::shared_ptr<preparedSwitch>> prepareSwitch(const Context& ctx, const std::shared_ptr<switchRequest>& req,
                                                        const std::shared_ptr<switchSnapshot>& snap);
  // Commits a prepared switch and verifies it, or abandons it; on the supervising task.
  void finishSwitch(const Context& ctx, const std::shared_ptr<session>& s, const std::shared_ptr<switchRequest>& req,
                    std::shared_ptr<preparedSwitch> prepared, std::optional<vesk::Error> err);
  void switchFailed(const std::shared_ptr<switchRequest>& req, const std::shared_ptr<session>& s);
  // A statistics line while the request is still pending and live.
  void recordSwitchStat(const std::shared_ptr<switchRequest>& req, const std::string& text, Duration took);
  // The switch's fixed waits (tests shorten them).
  SwitchWaits switchTimes;

  const Options& options() const { return opt_; }
  // The seams the engine was built with, production bindings filled in.
  const EngineSeams& seams() const { return seams_; }
  const std::shared_ptr<logx::Logger>& log() const { return opt_.Log; }

 private:
  // The attempt task's phases (run.cpp) share the re-check signal and the
  // network's cut with the engine.
  friend class attemptLoop;
  Engine(Options opt, EngineSeams seams);
  EngineSeams withProduction(EngineSeams s);
  // The adapter named in the options exists and is up.
  bool adapterReady() const { return seams_.tunReady(opt_.TunName); }
  void publishLocked();
  void stopCurrent(bool publish);

  Options opt_;
  const EngineSeams seams_;
  // The engine's locks, in the order they are taken (after the control
  // channel's command lock, which its dispatch holds around connect,
  // Disconnect and StartMeasure):
  //   opMu_      serialises the commanding operations (connect, Disconnect,
  //              Shutdown, StartMeasure) and guards closing_; held across the
  //              stop of an attempt task and of a measurement, never taken by
  //              an attempt task;
  //   mu_        guards the published state and its counters (st_, attempt_,
  //              revision_), the running attempt (cancel_, task_), subs_ and
  //              diag_; held only for short sections that never wait, start a
  //              process or touch the network;
  //   board_.mu_ the switchboard's own lock (the fast-switch registration, the
  //              pending switch, its queue, the switch diagnostics); taken
  //              alone or inside mu_ when a switch decision needs the
  //              published state too, and taken last: the switchboard takes
  //              none of the engine's locks.
  // Beside them and never held with them: measure.mu (the measurement slot),
  // netCut_'s own lock, the queues' and signals' locks, and each session's
  // stopMu_. A task ends with none of them held.
  mutable std::mutex opMu_;
  bool closing_ = false;

  mutable std::mutex mu_;
  State st_;
  int64_t attempt_ = 0;
  uint64_t revision_ = 0;
  std::shared_ptr<CancelScope> cancel_;
  std::shared_ptr<std::jthread> task_;
  std::set<std::shared_ptr<StateQueue>> subs_;
  Signal recheck_;
  // The wait of the attempt task that a change of the physical network ends.
  std::shared_ptr<NetCut> netCut_ = std::make_shared<NetCut>();
  std::vector<std::string> diag_;
  // Health probes, including those given up on after their limit that have not
  // yet returned; the engine stops and joins them before it goes.
  TaskGroup healthProbes_;

  // Fast switching: registration, the pending switch and its queue, and the
  // switch diagnostics that follow diag_.
  Switchboard board_;
};

}  // namespace vesk::core
