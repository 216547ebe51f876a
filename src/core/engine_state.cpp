#include "core/engine_state.h"

#include "core/proc/ports.h"

namespace vesk::core {

nlohmann::ordered_json toJSON(const StateError& e) {
  return nlohmann::ordered_json{{"code", e.Code}, {"message", e.Message}};
}

nlohmann::ordered_json toJSON(const ExitInfo& e) {
  nlohmann::ordered_json j{{"loc", e.Loc}, {"ip", e.IPMasked}};
  if (!e.DirectIP.empty()) j["directIp"] = e.DirectIP;
  return j;
}

nlohmann::ordered_json toJSON(const State& s) {
  nlohmann::ordered_json j;
  j["revision"] = s.Revision;
  j["status"] = s.Status;
  j["attempt"] = s.Attempt;
  if (!s.Stage.empty()) j["stage"] = s.Stage;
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

Result<State> stateFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return fail("state is not an object");
  try {
    State s;
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : ""; };
    auto serr = [&](const char* k) -> std::optional<StateError> {
      if (!j.contains(k) || !j[k].is_object()) return std::nullopt;
      const auto& e = j[k];
      return StateError{e.value("code", ""), e.value("message", "")};
    };
    s.Revision = j.value("revision", uint64_t{0});
    s.Status = str("status");
    s.Attempt = j.value("attempt", int64_t{0});
    s.Stage = str("stage");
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
    if (j.contains("expect") && j["expect"].is_array()) s.Expect = j["expect"].get<std::vector<std::string>>();
    s.Blocked = j.value("blocked", false);
    return s;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("state: ") + e.what());
  }
}

std::string ErrorCode(const std::optional<vesk::Error>& err) {
  if (!err) return {};
  const std::string& t = err->message();
  auto pos = t.find(':');
  return pos == std::string::npos ? t : t.substr(0, pos);
}

failure localChannelFailure(const vesk::Error&, bool transient) {
  return failure{transient ? "local_channel_unavailable" : "internal", "локальный канал недоступен"};
}

failure coreReadinessFailure(const vesk::Error& err, bool stillRunning) {
  bool timedOut = isPortTimeout(err);
  return failure{stillRunning && timedOut ? "core_start_timeout" : "core_start", "ядро Xray не запустилось"};
}

}  // namespace vesk::core
