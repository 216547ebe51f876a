// The control channel's line records: one JSON object per line each way.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "core/engine_state.h"

namespace vesk::ipc {

struct Request {
  bool FastSwitch = false;
  bool Switchable = false;
  std::vector<std::string> ServerHosts;
  std::vector<std::string> DirectApps;
  int64_t ClientPID = 0;
  std::string AppVersion;
  int64_t ID = 0;
  std::string Cmd;
  nlohmann::json Config;  // an object, or null when absent
  std::string Profile;
  std::vector<std::string> Expect;
  // Absent and empty differ: an absent list means the built-in default.
  std::optional<std::vector<std::string>> DirectDomains;
  bool Kill = false;
  std::vector<std::string> KillApps;
};

struct Response {
  int64_t ID = 0;
  bool OK = false;
  std::string Error;
  std::string Code;
  std::optional<nlohmann::ordered_json> Result;
  std::string Event;
  std::optional<core::State> State;
};

// Decodes one request line. Keys match exactly or, failing that, ignoring case,
// and apply in line order; unknown keys are ignored; null empties a list or the
// profile and leaves a scalar as it was; a value of the wrong type, or a line that
// is not a JSON object (or null), is an error. One pass, linear in the line's
// length: a profile nested deeper than the profile's limit is kept only one level
// past it (its own check still refuses it), any other value nested that deep makes
// the line an error, and nothing deeper is ever built.
Result<Request> decodeRequest(std::string_view line);
// The encoder side, used by the control client: keys in declared order, empty
// fields left out (except "id", "cmd" and "directDomains").
std::string encodeRequest(const Request& r);

// One response line including its newline, with "<", ">" and "&" (and the
// JavaScript line separators) escaped as \u sequences.
std::string encodeResponse(const Response& r);
// Refuses an answer nested more than 64 levels deep.
Result<Response> decodeResponse(std::string_view line);

// Escapes the characters a browser would treat as markup, as HTML-safe JSON does.
std::string htmlEscapeJSON(std::string json);

}  // namespace vesk::ipc
