// The connection state every client sees, and its exact JSON form.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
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

struct State {
  uint64_t Revision = 0;
  std::string Status;
  int64_t Attempt = 0;
  std::string Stage;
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
