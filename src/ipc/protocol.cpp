#include "ipc/protocol.h"

#include <utf8proc.h>

#include <cstring>
#include <functional>

namespace vesk::ipc {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Unicode simple case folding, for matching keys the way lenient decoders do.
std::string fold(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_CASEFOLD));
  if (n < 0) return std::string(s);
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  std::free(out);
  return r;
}

struct TypeError {};

bool asBool(const OJson& v) {
  if (!v.is_boolean()) throw TypeError{};
  return v.get<bool>();
}
int64_t asInt(const OJson& v) {
  if (v.is_number_integer()) {
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) throw TypeError{};
    return v.get<int64_t>();
  }
  throw TypeError{};
}
std::string asString(const OJson& v) {
  if (!v.is_string()) throw TypeError{};
  return v.get<std::string>();
}
std::vector<std::string> asList(const OJson& v) {
  if (!v.is_array()) throw TypeError{};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) out.push_back(item.is_null() ? std::string() : asString(item));
  return out;
}

struct Field {
  const char* key;
  std::function<void(Request&, const OJson&)> set;
};

const std::vector<Field>& fields() {
  static const std::vector<Field> f = {
      {"fastSwitch", [](Request& r, const OJson& v) { r.FastSwitch = asBool(v); }},
      {"switchable", [](Request& r, const OJson& v) { r.Switchable = asBool(v); }},
      {"serverHosts", [](Request& r, const OJson& v) { r.ServerHosts = asList(v); }},
      {"directApps", [](Request& r, const OJson& v) { r.DirectApps = asList(v); }},
      {"clientPid", [](Request& r, const OJson& v) { r.ClientPID = asInt(v); }},
      {"appVersion", [](Request& r, const OJson& v) { r.AppVersion = asString(v); }},
      {"id", [](Request& r, const OJson& v) { r.ID = asInt(v); }},
      {"cmd", [](Request& r, const OJson& v) { r.Cmd = asString(v); }},
      {"config",
       [](Request& r, const OJson& v) {
         if (!v.is_object()) throw TypeError{};
         r.Config = Json::parse(v.dump());
       }},
      {"profile", [](Request& r, const OJson& v) { r.Profile = asString(v); }},
      {"expect", [](Request& r, const OJson& v) { r.Expect = asList(v); }},
      {"directDomains", [](Request& r, const OJson& v) { r.DirectDomains = asList(v); }},
      {"kill", [](Request& r, const OJson& v) { r.Kill = asBool(v); }},
      {"killApps", [](Request& r, const OJson& v) { r.KillApps = asList(v); }},
  };
  return f;
}

const Field* findField(const std::string& key) {
  for (const auto& f : fields())
    if (key == f.key) return &f;
  std::string k = fold(key);
  for (const auto& f : fields())
    if (k == fold(f.key)) return &f;
  return nullptr;
}

}  // namespace

std::string htmlEscapeJSON(std::string json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
             (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else out += c;
  }
  return out;
}

Result<Request> decodeRequest(std::string_view line) {
  OJson doc;
  try {
    doc = OJson::parse(line.begin(), line.end());
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode: ") + e.what());
  }
  Request r;
  if (doc.is_null()) return r;
  if (!doc.is_object()) return fail("decode: not an object");
  try {
    for (auto it = doc.begin(); it != doc.end(); ++it) {
      const Field* f = findField(it.key());
      if (!f || it.value().is_null()) continue;
      f->set(r, it.value());
    }
  } catch (const TypeError&) {
    return fail("decode: wrong value type");
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode: ") + e.what());
  }
  return r;
}

std::string encodeRequest(const Request& r) {
  OJson j;
  if (r.FastSwitch) j["fastSwitch"] = true;
  if (r.Switchable) j["switchable"] = true;
  if (!r.ServerHosts.empty()) j["serverHosts"] = r.ServerHosts;
  if (!r.DirectApps.empty()) j["directApps"] = r.DirectApps;
  if (r.ClientPID != 0) j["clientPid"] = r.ClientPID;
  if (!r.AppVersion.empty()) j["appVersion"] = r.AppVersion;
  j["id"] = r.ID;
  j["cmd"] = r.Cmd;
  if (r.Config.is_object() && !r.Config.empty()) j["config"] = OJson::parse(r.Config.dump());
  if (!r.Profile.empty()) j["profile"] = r.Profile;
  if (!r.Expect.empty()) j["expect"] = r.Expect;
  j["directDomains"] = r.DirectDomains ? OJson(*r.DirectDomains) : OJson(nullptr);
  if (r.Kill) j["kill"] = true;
  if (!r.KillApps.empty()) j["killApps"] = r.KillApps;
  return htmlEscapeJSON(j.dump(-1, ' ', false, OJson::error_handler_t::replace)) + "\n";
}

std::string encodeResponse(const Response& r) {
  OJson j;
  if (r.ID != 0) j["id"] = r.ID;
  j["ok"] = r.OK;
  if (!r.Error.empty()) j["error"] = r.Error;
  if (!r.Code.empty()) j["code"] = r.Code;
  if (r.Result) j["result"] = *r.Result;
  if (!r.Event.empty()) j["event"] = r.Event;
  if (r.State) j["state"] = core::toJSON(*r.State);
  return htmlEscapeJSON(j.dump(-1, ' ', false, OJson::error_handler_t::replace)) + "\n";
}

Result<Response> decodeResponse(std::string_view line) {
  try {
    auto j = Json::parse(line.begin(), line.end());
    if (!j.is_object()) return fail("response is not an object");
    Response r;
    r.ID = j.value("id", int64_t{0});
    r.OK = j.value("ok", false);
    r.Error = j.value("error", "");
    r.Code = j.value("code", "");
    if (j.contains("result")) r.Result = OJson::parse(j["result"].dump());
    r.Event = j.value("event", "");
    if (j.contains("state") && !j["state"].is_null()) {
      auto st = core::stateFromJSON(j["state"]);
      if (!st) return fail(st.error());
      r.State = *st;
    }
    return r;
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("response: ") + e.what());
  }
}

}  // namespace vesk::ipc
