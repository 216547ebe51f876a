// The connection state every client sees, and its exact JSON form.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk::core {

struct StateError {
  std::string Code;
  std::string Message;
  bool operator==(const StateError&) const = default;
};

struct ExitInfo {
  std::string Loc;
  std::string IPMasked;
  std::string DirectIP;
  bool operator==(const ExitInfo&) const = default;
};

// The published status, and the attempt's or switch's step. Their wire spelling
// lives in one table (`wireName`), so a misspelt status cannot compile.
enum class EngineStatus { Idle, Connecting, Connected, Reconnecting, Disconnecting, Error, Offline };
enum class EngineStage { None, Prepare, Core, Server, Tun, Verify, SwitchPrepare, SwitchVerify };

// The spelling on the wire ("" for EngineStage::None, which is left out).
std::string_view wireName(EngineStatus s);
std::string_view wireName(EngineStage s);
// The value of a wire spelling; nothing for a spelling the service never sends.
std::optional<EngineStatus> statusFromWire(std::string_view name);
std::optional<EngineStage> stageFromWire(std::string_view name);
// For test failures and log helpers: the wire spelling.
std::ostream& operator<<(std::ostream& os, EngineStatus s);
std::ostream& operator<<(std::ostream& os, EngineStage s);

struct State {
  uint64_t Revision = 0;
  EngineStatus Status = EngineStatus::Idle;
  int64_t Attempt = 0;
  EngineStage Stage = EngineStage::None;
  bool Switching = false;
  std::optional<StateError> SwitchError;
  std::string Profile;
  int64_t Since = 0;
  std::optional<ExitInfo> Exit;
  std::optional<StateError> Error;
  int Retry = 0;
  std::vector<std::string> Expect;
  bool Blocked = false;
  bool operator==(const State&) const = default;

  // The engine's state changes, one function each; the number is the change's
  // in the engine's table of state changes. Fields not named keep their value.

  // Change 1 (a new engine) and 16 (stopped with no attempt), and the end of 15:
  // nothing runs and nothing is held.
  static State idle() { return State{}; }
  // Change 2: a new attempt replaces the whole state.
  static State started(int64_t attempt, std::string profile, std::vector<std::string> expect);
  // Change 3: a fast switch was queued; the connection's profile, countries,
  // time and exit stay.
  void switchQueued(int64_t attempt);
  // Change 4: the attempt moved on to `stage`.
  void stepTo(EngineStage stage) { Stage = stage; }
  // Change 5: the exit was proven.
  void attemptSucceeded(const ExitInfo& exit, int64_t nowUnixMillis);
  // Change 6: a quick retry after a failure.
  void quickRetry(int retry, bool blocked);
  // Change 7: waiting to recover after a failure.
  void recoveryWait(const StateError& err, bool blocked);
  // Change 8: the failure is final ("offline" when there is no internet).
  void finalFailure(const StateError& err, bool blocked);
  // While change 8 or a held adapter lasts: whether the network is still held.
  void holdsNetwork(bool blocked) { Blocked = blocked; }
  // Change 9, in its three publications: a lost switchable connection first
  // names what it was switched to, then shows the loss, then the first retry.
  void lostSwitchable(std::string profile);
  void connectionLost();
  void firstRetryAfterLoss(bool blocked);
  // Change 10: a connected session whose health check failed shows it is verifying.
  bool healthCheckApplies() const { return Status == EngineStatus::Connected && !Switching; }
  void healthFailed();
  // Change 11: back to connected, only from the verifying state change 10 made.
  bool healthRecoveryApplies() const {
    return Status == EngineStatus::Reconnecting && Stage == EngineStage::Verify && !Switching;
  }
  void healthPassed();
  // Change 12: the fast switch is being verified.
  void switchVerifying() { Stage = EngineStage::SwitchVerify; }
  // Change 13: the fast switch was confirmed.
  void switchConfirmed(std::string profile, std::vector<std::string> expect, int64_t nowUnixMillis,
                       const ExitInfo& exit);
  // Change 14: the fast switch was abandoned; the kept connection stays.
  void switchAbandoned(std::string profile, std::vector<std::string> expect, const ExitInfo& exit,
                       const StateError& why);
  // Change 15: Disconnect or Shutdown is stopping the attempt.
  void disconnecting();

  // A live connection that is not in the middle of a switch.
  bool steadyConnected() const { return Status == EngineStatus::Connected && !Switching; }
};

// Keys in declared order; empty fields left out as clients expect.
nlohmann::ordered_json toJSON(const StateError& e);
nlohmann::ordered_json toJSON(const ExitInfo& e);
nlohmann::ordered_json toJSON(const State& s);
// Reads a state back (for the control client); unknown keys are ignored.
Result<State> stateFromJSON(const nlohmann::json& j);

// A failed connection attempt: a code from the fixed vocabulary and a Russian
// message. As an error its text is the message alone.
struct failure {
  std::string code;
  std::string msg;
  vesk::Error err() const { return vesk::Error(msg); }
};

// The code of a refusal: the text before its first colon (all of it without one).
std::string ErrorCode(const std::optional<vesk::Error>& err);

// The failure for a local relay that did not start: transient errors (descriptor
// exhaustion and the like) are reported as such, others as internal.
failure localChannelFailure(const vesk::Error& err, bool transient);
// The failure for an Xray core that did not become ready.
failure coreReadinessFailure(const vesk::Error& err, bool stillRunning);

}  // namespace vesk::core
