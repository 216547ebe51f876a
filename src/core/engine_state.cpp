/*
 * Keeps the connection state moving from one published form to the next and translates it to and
 * from JSON. Each transition writes just the fields it owns, so what a client sees depends on the
 * transitions that ran before, and none of them advances Revision or takes a lock. One pair of
 * tables serves both directions: toJSON spells the enums through them and stateFromJSON looks the
 * spellings up again. Keys left out by toJSON come back as the field defaults. The last functions
 * reduce errors to short codes.
 */
#include "core/engine_state.h"

#include <ostream>
#include <utility>

#include "core/proc/ports.h"

namespace vesk::core {

namespace {

// The one table of the status and stage spellings on the wire.
constexpr std::pair<EngineStatus, std::string_view> kStatusNames[] = {
    {EngineStatus::Idle, "idle"},
    {EngineStatus::Connecting, "connecting"},
    {EngineStatus::Connected, "connected"},
    {EngineStatus::Reconnecting, "reconnecting"},
    {EngineStatus::Disconnecting, "disconnecting"},
    {EngineStatus::Error, "error"},
    {EngineStatus::Offline, "offline"},
};
// The empty spelling of None matters when reading: a missing "stage" key arrives as "" and finds
// this entry, while a missing "status" matches nothing.
constexpr std::pair<EngineStage, std::string_view> kStageNames[] = {
    {EngineStage::None, ""},
    {EngineStage::Prepare, "prepare"},
    {EngineStage::Core, "core"},
    {EngineStage::Server, "server"},
    {EngineStage::Tun, "tun"},
    {EngineStage::Verify, "verify"},
    {EngineStage::SwitchPrepare, "switch-prepare"},
    {EngineStage::SwitchVerify, "switch-verify"},
};

// The failure code whose final failure reads "offline" rather than "error".
constexpr std::string_view kNoInternetCode = "no_internet";

// Scans the table in order; the returned view points at a string literal, so it stays valid for
// the whole run.
template <typename E, size_t N>
std::string_view nameOf(const std::pair<E, std::string_view> (&table)[N], E v) {
  for (const auto& [value, name] : table)
    if (value == v) return name;
  // A value without a table row yields an empty name, so a new enum value needs a row here as
  // well.
  return {};
}

// The match is exact and case-sensitive: "tun" gives Tun, "Tun" gives nothing.
template <typename E, size_t N>
std::optional<E> valueOf(const std::pair<E, std::string_view> (&table)[N], std::string_view name) {
  for (const auto& [value, n] : table)
    if (n == name) return value;
  return std::nullopt;
}

}  // namespace

std::string_view wireName(EngineStatus s) { return nameOf(kStatusNames, s); }
std::string_view wireName(EngineStage s) { return nameOf(kStageNames, s); }
std::optional<EngineStatus> statusFromWire(std::string_view name) { return valueOf(kStatusNames, name); }
std::optional<EngineStage> stageFromWire(std::string_view name) { return valueOf(kStageNames, name); }
std::ostream& operator<<(std::ostream& os, EngineStatus s) { return os << wireName(s); }
std::ostream& operator<<(std::ostream& os, EngineStage s) { return os << wireName(s); }

// Builds on a default State, so Since, Exit, Error, Retry, Blocked and also Revision start from
// their defaults.
State State::started(int64_t attempt, std::string profile, std::vector<std::string> expect) {
  State s;
  s.Status = EngineStatus::Connecting;
  s.Stage = EngineStage::Prepare;
  s.Attempt = attempt;
  s.Profile = std::move(profile);
  s.Expect = std::move(expect);
  return s;
}

// Retry and Blocked carry over, as do the fields that describe the connection still in use.
void State::switchQueued(int64_t attempt) {
  Status = EngineStatus::Connecting;
  Stage = EngineStage::SwitchPrepare;
  Attempt = attempt;
  Switching = true;
  SwitchError.reset();
  Error.reset();
}

void State::attemptSucceeded(const ExitInfo& exit, int64_t nowUnixMillis) {
  Status = EngineStatus::Connected;
  Stage = EngineStage::None;
  Error.reset();
  Retry = 0;
  Blocked = false;
  Exit = exit;
  // A start time survives a short loss: with Since at 1000, success at 5000 keeps 1000. After
  // recoveryWait or finalFailure it is 0, so 5000 is taken.
  if (Since == 0) Since = nowUnixMillis;
}

// Error, Since and Exit are left as they were, unlike in recoveryWait.
void State::quickRetry(int retry, bool blocked) {
  Status = EngineStatus::Reconnecting;
  Stage = EngineStage::None;
  Retry = retry;
  Blocked = blocked;
}

// Clearing Since makes the next success count as a new connection; Retry keeps its last number.
void State::recoveryWait(const StateError& err, bool blocked) {
  Status = EngineStatus::Reconnecting;
  Stage = EngineStage::None;
  Error = err;
  Since = 0;
  Exit.reset();
  Blocked = blocked;
}

void State::finalFailure(const StateError& err, bool blocked) {
  Status = err.Code == kNoInternetCode ? EngineStatus::Offline : EngineStatus::Error;
  Stage = EngineStage::None;
  Since = 0;
  Exit.reset();
  Error = err;
  Blocked = blocked;
}

void State::lostSwitchable(std::string profile) {
  Profile = std::move(profile);
  Switching = false;
}

// Since stays, so a connection that returns through a quick retry keeps its original start time.
void State::connectionLost() {
  Status = EngineStatus::Reconnecting;
  Stage = EngineStage::None;
  Exit.reset();
}

// Stage is not written here; connectionLost, published just before, has already set it to None.
void State::firstRetryAfterLoss(bool blocked) {
  Status = EngineStatus::Reconnecting;
  Retry = 1;
  Exit.reset();
  Blocked = blocked;
}

// Reconnecting together with Verify is the pair healthRecoveryApplies looks for; changing either
// one breaks the way back to Connected.
void State::healthFailed() {
  Status = EngineStatus::Reconnecting;
  Stage = EngineStage::Verify;
}

void State::healthPassed() {
  Status = EngineStatus::Connected;
  Stage = EngineStage::None;
}

void State::switchConfirmed(std::string profile, std::vector<std::string> expect, int64_t nowUnixMillis,
                            const ExitInfo& exit) {
  Status = EngineStatus::Connected;
  Stage = EngineStage::None;
  Switching = false;
  SwitchError.reset();
  Profile = std::move(profile);
  Expect = std::move(expect);
  // Overwritten unconditionally, unlike in attemptSucceeded: a confirmed switch starts a new
  // connection time.
  Since = nowUnixMillis;
  Exit = exit;
}

// Since is untouched because the kept connection never ended. SwitchError stays visible through
// later changes until a switch is queued or confirmed, or a new state replaces this one.
void State::switchAbandoned(std::string profile, std::vector<std::string> expect, const ExitInfo& exit,
                            const StateError& why) {
  Status = EngineStatus::Connected;
  Stage = EngineStage::None;
  Switching = false;
  Profile = std::move(profile);
  Expect = std::move(expect);
  SwitchError = why;
  Exit = exit;
}

void State::disconnecting() {
  Status = EngineStatus::Disconnecting;
  Stage = EngineStage::None;
  Error.reset();
}

nlohmann::ordered_json toJSON(const StateError& e) {
  return nlohmann::ordered_json{{"code", e.Code}, {"message", e.Message}};
}

nlohmann::ordered_json toJSON(const ExitInfo& e) {
  nlohmann::ordered_json j{{"loc", e.Loc}, {"ip", e.IPMasked}};
  if (!e.DirectIP.empty()) j["directIp"] = e.DirectIP;
  return j;
}

// The ordered JSON type keeps keys in insertion order, so the order of these statements is the
// order on the wire.
nlohmann::ordered_json toJSON(const State& s) {
  nlohmann::ordered_json j;
  j["revision"] = s.Revision;
  j["status"] = std::string(wireName(s.Status));
  j["attempt"] = s.Attempt;
  if (s.Stage != EngineStage::None) j["stage"] = std::string(wireName(s.Stage));
  if (s.Switching) j["switching"] = true;
  if (s.SwitchError) j["switchError"] = toJSON(*s.SwitchError);
  if (!s.Profile.empty()) j["profile"] = s.Profile;
  if (s.Since != 0) j["since"] = s.Since;
  if (s.Exit) j["exit"] = toJSON(*s.Exit);
  if (s.Error) j["error"] = toJSON(*s.Error);
  if (s.Retry != 0) j["retry"] = s.Retry;
  if (!s.Expect.empty()) j["expect"] = s.Expect;
  if (s.Blocked) j["blocked"] = true;
  return j;
}

// Absent keys fall back to defaults, but an unknown status or stage fails the whole read. A
// wrongly typed number or flag makes value() throw, which the catch turns into a failed Result.
Result<State> stateFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail("state is not an object");
  try {
    State s;
    // The contains check must come first, since operator[] on a const object requires the key to
    // exist. A value that is not a string reads as "".
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    auto serr = [&](const char* k) -> std::optional<StateError> {
      if (!j.contains(k) || !j[k].is_object()) return std::nullopt;
      const auto& e = j[k];
      return StateError{e.value("code", ""), e.value("message", "")};
    };
    s.Revision = j.value("revision", uint64_t{0});
    auto status = statusFromWire(str("status"));
    if (!status) return fail(std::string("state: unknown status ") + str("status"));
    s.Status = *status;
    s.Attempt = j.value("attempt", int64_t{0});
    auto stage = stageFromWire(str("stage"));
    if (!stage) return fail(std::string("state: unknown stage ") + str("stage"));
    s.Stage = *stage;
    s.Switching = j.value("switching", false);
    s.SwitchError = serr("switchError");
    s.Profile = str("profile");
    s.Since = j.value("since", int64_t{0});
    if (j.contains("exit") && j["exit"].is_object()) {
      const auto& e = j["exit"];
      s.Exit = ExitInfo{e.value("loc", ""), e.value("ip", ""), e.value("directIp", "")};
    }
    s.Error = serr("error");
    s.Retry = j.value("retry", 0);
    // One element that is not a string throws and fails the whole read; a value that is not an
    // array is skipped.
    if (j.contains("expect") && j["expect"].is_array()) s.Expect = j["expect"].get<std::vector<std::string>>();
    s.Blocked = j.value("blocked", false);
    return s;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("state: ") + e.what());
  }
}

// "vpn_busy: details" gives "vpn_busy"; no error gives an empty string.
std::string ErrorCode(const std::optional<vesk::Error>& err) {
  if (!err) return {};
  const std::string& t = err->message();
  auto pos = t.find(':');
  return pos == std::string::npos ? t : t.substr(0, pos);
}

failure localChannelFailure(const vesk::Error&, bool transient) {
  return failure{transient ? "local_channel_unavailable" : "internal", "локальный канал недоступен"};
}

// A timeout counts only while the core is still running; if the process has exited, the code is
// "core_start" even when the port wait timed out.
failure coreReadinessFailure(const vesk::Error& err, bool stillRunning) {
  bool timedOut = isPortTimeout(err);
  return failure{stillRunning && timedOut ? "core_start_timeout" : "core_start", "ядро Xray не запустилось"};
}

}  // namespace vesk::core
