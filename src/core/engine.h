// The connection engine: at most one running attempt, the published state and its
// subscribers, and the slots through which the long-running work is reached.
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
#include "core/engine_state.h"
#include "core/proc/probe.h"
#include "core/proc/proc.h"
#include "logx/logger.h"

namespace vesk::core {

// Records of the attempt, supervision and fast-switch work, reached only through
// the slots below.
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

class Engine {
 public:
  static constexpr size_t kSubscriberQueue = 16;
  static constexpr size_t kSwitchStats = 32;

  // Slots: the engine reaches its replaceable work only through these.
  using AttemptRunner = std::function<void(const Context&, int64_t attempt, const nlohmann::json& config,
                                           const std::vector<std::string>& expect, bool kill)>;
  // A started session, or the failure that stopped it (exactly one is set).
  struct StartResult {
    std::shared_ptr<session> sess;
    std::optional<failure> fail;
  };
  using SessionStarter = std::function<StartResult(
      const Context&, int64_t attempt, const nlohmann::json& config, const std::vector<std::string>& expect,
      const std::optional<Trace>& direct, std::function<void()> unblock, std::shared_ptr<session> held)>;
  using SessionWatcher = std::function<std::string(const Context&, int64_t attempt, const std::shared_ptr<session>&)>;
  using RetrySleep = std::function<bool(const Context&, Duration)>;
  using RecoveryWait = std::function<bool(const Context&, Duration, Signal& recheck, std::function<void()> maintenance)>;
  using TunReady = std::function<bool(const std::string& name)>;
  using HealthProbe = std::function<Result<Trace>(const Context&)>;
  using HealthRecorder = std::function<void(const Context&, const std::shared_ptr<session>&, const vesk::Error&)>;
  using BlockerStarter = std::function<Result<std::shared_ptr<blocker>>(const std::vector<std::string>& hosts,
                                                                        const std::string& bootstrapDNS)>;
  using AppBlockerStarter = std::function<Result<std::shared_ptr<blocker>>(
      const std::vector<std::string>& hosts, const std::string& bootstrapDNS, const std::vector<std::string>& apps)>;
  using SwitchCoreStarter = std::function<Result<std::shared_ptr<Proc>>(const std::string& xrayConfig)>;
  using SwitchPreparer = std::function<Result<std::shared_ptr<preparedSwitch>>(
      const Context&, const std::shared_ptr<switchRequest>&, const std::shared_ptr<switchSnapshot>&)>;
  using SwitchVerifier = std::function<Result<Trace>(const Context&)>;
  using SwitchProxyProbe =
      std::function<Result<Trace>(const Context&, int port, const std::string& user, const std::string& password)>;

  // Bound by NewEngine where the work exists; the attempt, supervision and
  // fast-switch slots are set by the code that provides them.
  AttemptRunner attemptRunner;
  SessionStarter sessionStarter;
  SessionWatcher sessionWatcher;
  RetrySleep retrySleep;
  RecoveryWait recoveryWait;
  TunReady tunReady;
  HealthProbe healthProbe;
  HealthRecorder healthRecorder;
  BlockerStarter blockerStarter;
  AppBlockerStarter appBlockerStarter;
  SwitchCoreStarter switchCoreStarter;
  SwitchPreparer switchPreparer;
  SwitchVerifier switchVerifier;
  SwitchProxyProbe switchProxyProbe;

  static std::shared_ptr<Engine> NewEngine(Options opt);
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

  // Applies `change` and publishes when `attempt` is still the newest attempt;
  // false (and nothing published) for a superseded attempt.
  bool set(int64_t attempt, const std::function<void(State&)>& change);

  // Stops the running attempt (if any), publishing "disconnecting" and then "idle".
  void Disconnect();
  // As Disconnect, and refuses every later connect.
  void Shutdown();
  bool closing() const;

  // Starts an attempt task with an already validated request; returns its number.
  Result<int64_t> startAttempt(const nlohmann::json& config, const std::string& profile,
                               const std::vector<std::string>& expect, bool kill,
                               int killAppsInForce);

  // Replaces the captured failure diagnostics.
  void setDiag(std::vector<std::string> lines);
  void addSwitchStat(std::string line);

  const Options& options() const { return opt_; }
  const std::shared_ptr<logx::Logger>& log() const { return opt_.Log; }

 private:
  explicit Engine(Options opt);
  void publishLocked();
  void stopCurrent(bool publish);

  Options opt_;
  std::mutex opMu_;
  bool closing_ = false;

  mutable std::mutex mu_;
  State st_;
  int64_t attempt_ = 0;
  uint64_t revision_ = 0;
  std::shared_ptr<CancelScope> cancel_;
  std::shared_ptr<std::jthread> task_;
  std::set<std::shared_ptr<StateQueue>> subs_;
  Signal recheck_;
  std::vector<std::string> diag_;
  std::vector<std::string> switchStats_;
};

}  // namespace vesk::core
