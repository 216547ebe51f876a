// Following the service's replies for one command: the answer re-encoded as the
// client prints it, state events for the commands that follow them, and the
// outcome of a connect decided only by the attempt its answer names.
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>

#include "ipc/protocol.h"
#include "platform/line_reader.h"
#include "service/ctl.h"
#include "service/ctl_io.h"

namespace vesk::service {

namespace {

using OJson = nlohmann::ordered_json;

// The client never holds more than this much of one line from the service.
constexpr size_t kReplyBuffer = 1 << 20;

std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string compact(const OJson& j) {
  return ipc::htmlEscapeJSON(j.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// A result travels as a plain JSON tree: its objects come back with their keys in
// sorted order, as a generic JSON encoder writes them.
OJson generic(const OJson& v) {
  if (v.is_object()) {
    std::map<std::string, const OJson*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
    OJson o = OJson::object();
    for (const auto& [k, item] : sorted) o[k] = generic(*item);
    return o;
  }
  if (v.is_array()) {
    OJson a = OJson::array();
    for (const auto& item : v) a.push_back(generic(item));
    return a;
  }
  return v;
}

// The attempt number an answer's result names, if it names one.
std::optional<int64_t> attemptOf(const OJson& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("attempt");
  if (it == result.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// 0 for "connected", 3 for "error" or "offline" of the attempt the answer named;
// -1 while the outcome is still open. Before the answer names an attempt no state
// counts, whatever its attempt number.
int evaluate(const std::optional<core::State>& st, std::optional<int64_t> attempt) {
  if (!st || !attempt || st->Attempt != *attempt) return -1;
  if (st->Status == core::EngineStatus::Connected) return 0;
  if (st->Status == core::EngineStatus::Error || st->Status == core::EngineStatus::Offline) return 3;
  return -1;
}

}  // namespace

int waitControlReply(int fd, const std::string& cmd, CtlEnv::Clock::time_point limit, const CtlEnv& env) {
  // Lines longer than kReplyBuffer - 1 bytes (a "\r" included) end the client.
  platform::LineReader reader(fd, {.maxLine = kReplyBuffer - 1, .countCR = true, .keepUnterminated = false,
                                   .op = "read unix", .now = env.now});
  std::optional<int64_t> attempt;
  bool answered = false;
  std::map<int64_t, core::State> seen;
  const bool follows = cmd == "watch" || cmd == "connect" || cmd == "disconnect";
  while (env.now() < limit) {
    auto line = reader.readLine(limit);
    if (!line) {
      ctlio::errLine("канал закрыт: " + line.error().message());
      return 1;
    }
    auto decoded = ipc::decodeResponse(*line);
    ipc::Response r = decoded ? *decoded : ipc::Response{};
    if (r.Event == "state") {
      if (follows) ctlio::outLine(clockNow() + " state " + (r.State ? compact(core::toJSON(*r.State)) : "null"));
      if (cmd == "connect") {
        if (answered || !r.State) {
          if (int o = evaluate(r.State, attempt); o >= 0) return o;
        } else {
          seen[r.State->Attempt] = *r.State;
        }
      }
      if (cmd == "disconnect" && answered && r.State && r.State->Status == core::EngineStatus::Idle) return 0;
      continue;
    }
    if (r.ID != 1) continue;
    if (r.Result && r.Result->is_null()) r.Result.reset();
    if (r.Result) {
      r.Result = generic(*r.Result);
      if (auto n = attemptOf(*r.Result)) attempt = *n;
    }
    std::string again = ipc::encodeResponse(r);
    again.pop_back();
    ctlio::outLine(again);
    if (!r.OK) return 1;
    if (cmd == "connect") {
      if (int o = evaluate(r.State, attempt); o >= 0) return o;
      if (auto it = attempt ? seen.find(*attempt) : seen.end(); it != seen.end())
        if (int o = evaluate(it->second, attempt); o >= 0) return o;
    }
    if (cmd == "disconnect" && r.State && r.State->Status == core::EngineStatus::Idle) return 0;
    if (!follows) return 0;
    answered = true;
  }
  return 4;
}

}  // namespace vesk::service
