#include "ipc/protocol.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstring>

#include "core/config/xray.h"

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

// How a known field reads its value.
enum class Kind { Flag, Number, Text, List, OptionalList, Config };

struct Field {
  std::string_view key;
  Kind kind;
  bool Request::*flag = nullptr;
  int64_t Request::*number = nullptr;
  std::string Request::*text = nullptr;
  std::vector<std::string> Request::*list = nullptr;
};

struct FieldTable {
  std::vector<Field> fields;
  std::vector<std::string> folded;  // fold(key) of each field, same order
};

const FieldTable& fieldTable() {
  static const FieldTable t = [] {
    FieldTable t;
    t.fields = {
        {"fastSwitch", Kind::Flag, &Request::FastSwitch},
        {"switchable", Kind::Flag, &Request::Switchable},
        {"serverHosts", Kind::List, nullptr, nullptr, nullptr, &Request::ServerHosts},
        {"directApps", Kind::List, nullptr, nullptr, nullptr, &Request::DirectApps},
        {"clientPid", Kind::Number, nullptr, &Request::ClientPID},
        {"appVersion", Kind::Text, nullptr, nullptr, &Request::AppVersion},
        {"id", Kind::Number, nullptr, &Request::ID},
        {"cmd", Kind::Text, nullptr, nullptr, &Request::Cmd},
        {"config", Kind::Config},
        {"profile", Kind::Text, nullptr, nullptr, &Request::Profile},
        {"expect", Kind::List, nullptr, nullptr, nullptr, &Request::Expect},
        {"directDomains", Kind::OptionalList},
        {"kill", Kind::Flag, &Request::Kill},
        {"killApps", Kind::List, nullptr, nullptr, nullptr, &Request::KillApps},
    };
    for (const auto& f : t.fields) t.folded.push_back(fold(f.key));
    return t;
  }();
  return t;
}

const Field* findField(const std::string& key) {
  const FieldTable& t = fieldTable();
  for (const auto& f : t.fields)
    if (key == f.key) return &f;
  // An ASCII key folds to its lower case; only other keys need the Unicode tables.
  if (std::all_of(key.begin(), key.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    for (size_t i = 0; i < t.fields.size(); ++i) {
      const std::string& name = t.folded[i];
      if (name.size() == key.size() &&
          std::equal(key.begin(), key.end(), name.begin(),
                     [](char a, char b) { return (a >= 'A' && a <= 'Z' ? char(a - 'A' + 'a') : a) == b; }))
        return &t.fields[i];
    }
    return nullptr;
  }
  std::string k = fold(key);
  for (size_t i = 0; i < t.fields.size(); ++i)
    if (k == t.folded[i]) return &t.fields[i];
  return nullptr;
}

// Reads a request line in one pass of nlohmann's iterative SAX parser, straight
// into a Request: each member is applied as it arrives (a later key wins, as in
// line order), unknown members are skipped without being built, and the first
// value of the wrong type ends the parse. Nothing it builds is deeper than the
// profile's own limit, so no later dump, copy or walk of it can run out of stack,
// and a hostile line costs time linear in its length and little memory beyond it.
//
// Depths count from the request object (0): a member's value is at depth 1. A
// profile ("config") may hold values down to kMaxProfileDepth levels below its
// root; its containers further down are kept, but empty, so the profile's own
// check still sees, and refuses, a profile that is too deep, in its own words.
// Anywhere else a value deeper than that ends the line as malformed.
//
// Values are bounded the same way: the profile's tree never holds more than one
// value past the profile's limit of values (kMaxProfileValues, the profile itself
// counted), so a line of millions of tiny values costs a small tree, and the
// profile's check refuses it as too complex. Once the tree is that full, nothing
// more is built into it, not even a value that would replace one already there.
class RequestReader {
 public:
  enum class Failure { None, Syntax, NotObject, WrongType, TooDeep };
  static constexpr size_t kMaxDepth = core::kMaxProfileDepth + 1;
  static constexpr size_t kConfigKeep = core::kMaxProfileDepth + 1;

  explicit RequestReader(Request& r) : r_(r) {}

  Failure failure() const { return failure_; }
  const std::string& syntaxError() const { return syntax_; }

  bool null() {
    if (depth_ == 0) return true;  // the literal null: an empty request
    if (depth_ == 1) {
      if (!field_) return true;
      switch (field_->kind) {
        case Kind::List: (r_.*(field_->list)).clear(); break;
        case Kind::OptionalList: r_.DirectDomains.reset(); break;
        case Kind::Config: r_.Config = Json(); break;
        default: break;  // a scalar field keeps what it had
      }
      return true;
    }
    if (mode_ == Mode::List) {
      list_.emplace_back();
      return true;
    }
    return nested([] { return Json(nullptr); });
  }

  bool boolean(bool v) {
    if (depth_ == 1) {
      if (!field_) return true;
      if (field_->kind != Kind::Flag) return wrongType();
      r_.*(field_->flag) = v;
      return true;
    }
    return nested([v] { return Json(v); });
  }

  bool number_integer(Json::number_integer_t v) {
    if (depth_ == 1) return setNumber(v);
    return nested([v] { return Json(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    if (depth_ == 1) {
      if (field_ && v > static_cast<uint64_t>(INT64_MAX)) return wrongType();
      return setNumber(static_cast<int64_t>(v));
    }
    return nested([v] { return Json(v); });
  }
  bool number_float(Json::number_float_t v, const std::string&) {
    if (depth_ == 1) return field_ ? wrongType() : true;
    return nested([v] { return Json(v); });
  }

  bool string(std::string& v) {
    if (depth_ == 1) {
      if (!field_) return true;
      if (field_->kind != Kind::Text) return wrongType();
      r_.*(field_->text) = std::move(v);
      return true;
    }
    if (mode_ == Mode::List) {
      list_.push_back(std::move(v));
      return true;
    }
    return nested([&v] { return Json(std::move(v)); });
  }

  bool binary(Json::binary_t&) { return wrongType(); }

  bool start_object(size_t) {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (depth_ == 1) {
      ++depth_;
      if (!field_) return enter(Mode::Skip);
      if (field_->kind != Kind::Config) return wrongType();
      config_ = Json::object();
      configStack_.assign(1, &config_);
      configSkip_ = 0;
      configValues_ = 1;
      return enter(Mode::Config);
    }
    return openNested(Json::value_t::object);
  }

  bool key(std::string& k) {
    if (depth_ == 1) {
      field_ = findField(k);
    } else if (mode_ == Mode::Config && configSkip_ == 0) {
      key_ = std::move(k);
    }
    return true;
  }

  bool end_object() { return close(); }

  bool start_array(size_t) {
    if (depth_ == 0) return notObject();
    if (depth_ == 1) {
      ++depth_;
      if (!field_) return enter(Mode::Skip);
      if (field_->kind != Kind::List && field_->kind != Kind::OptionalList) return wrongType();
      list_.clear();
      return enter(Mode::List);
    }
    return openNested(Json::value_t::array);
  }

  bool end_array() { return close(); }

  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& e) {
    failure_ = Failure::Syntax;
    syntax_ = e.what();
    return false;
  }

 private:
  enum class Mode { None, Skip, List, Config };

  bool wrongType() {
    failure_ = Failure::WrongType;
    return false;
  }
  bool notObject() {
    failure_ = Failure::NotObject;
    return false;
  }
  bool tooDeep() {
    failure_ = Failure::TooDeep;
    return false;
  }

  bool enter(Mode m) {
    mode_ = m;
    return true;
  }

  bool setNumber(int64_t v) {
    if (!field_) return true;
    if (field_->kind != Kind::Number) return wrongType();
    r_.*(field_->number) = v;
    return true;
  }

  // A scalar inside a member's container (its depth is depth_), built only when
  // the profile keeps it.
  template <class Make>
  bool nested(Make make) {
    if (depth_ == 0) return notObject();
    switch (mode_) {
      case Mode::List: return wrongType();
      case Mode::Config: return configSkip_ > 0 || configFull() ? true : configPut(make());
      default: return depth_ > kMaxDepth ? tooDeep() : true;
    }
  }

  bool openNested(Json::value_t type) {
    if (mode_ == Mode::List) return wrongType();
    if (mode_ == Mode::Config) {
      ++depth_;
      return configOpen(type);
    }
    if (depth_ > kMaxDepth) return tooDeep();
    ++depth_;
    return true;
  }

  bool close() {
    if (mode_ == Mode::Config && !configClose()) return false;
    --depth_;
    if (depth_ == 1) finishMember();
    return true;
  }

  void finishMember() {
    switch (mode_) {
      case Mode::List:
        if (field_->kind == Kind::OptionalList) r_.DirectDomains = std::move(list_);
        else r_.*(field_->list) = std::move(list_);
        list_.clear();
        break;
      case Mode::Config:
        r_.Config = std::move(config_);
        config_ = Json();
        break;
      default: break;
    }
    mode_ = Mode::None;
  }

  // One past the profile's limit: enough for its check to refuse it.
  bool configFull() const { return configValues_ > size_t(core::kMaxProfileValues); }

  // The values a kept subtree holds (it is never deeper than kConfigKeep).
  static size_t countValues(const Json& v) {
    size_t n = 1;
    if (v.is_structured())
      for (const auto& e : v) n += countValues(e);
    return n;
  }

  // The profile's tree: a value goes into the innermost open container; one that
  // replaces an earlier member of the same key takes that member's values out of
  // the count.
  Json* configPlace(Json&& v) {
    ++configValues_;
    Json* top = configStack_.back();
    if (top->is_array()) {
      auto& a = top->get_ref<Json::array_t&>();
      a.push_back(std::move(v));
      return &a.back();
    }
    auto& obj = top->get_ref<Json::object_t&>();
    auto it = obj.find(key_);
    if (it != obj.end()) {
      configValues_ -= countValues(it->second);
      it->second = std::move(v);
      return &it->second;
    }
    return &obj.emplace(key_, std::move(v)).first->second;
  }
  bool configPut(Json&& v) {
    configPlace(std::move(v));
    return true;
  }
  bool configOpen(Json::value_t type) {
    if (configSkip_ > 0) {
      ++configSkip_;
      return true;
    }
    if (configFull()) {
      configSkip_ = 1;  // not built at all: the tree is already full
      return true;
    }
    Json* where = configPlace(Json(type));
    if (configStack_.size() >= kConfigKeep) {
      configSkip_ = 1;  // kept, empty: deep enough to be refused as it is
      return true;
    }
    configStack_.push_back(where);
    return true;
  }
  bool configClose() {
    if (configSkip_ > 0) {
      --configSkip_;
      return true;
    }
    configStack_.pop_back();
    return true;
  }

  Request& r_;
  Failure failure_ = Failure::None;
  std::string syntax_;
  size_t depth_ = 0;  // containers open, the request object included
  const Field* field_ = nullptr;
  Mode mode_ = Mode::None;
  std::vector<std::string> list_;
  Json config_;
  std::vector<Json*> configStack_;
  size_t configSkip_ = 0;
  size_t configValues_ = 0;  // values in config_, the profile itself included
  std::string key_;
};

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
  Request r;
  RequestReader reader(r);
  bool ok = false;
  try {
    ok = Json::sax_parse(line.begin(), line.end(), &reader, Json::input_format_t::json, true, false);
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("decode: ") + e.what());
  }
  if (ok) return r;
  switch (reader.failure()) {
    case RequestReader::Failure::NotObject: return fail("decode: not an object");
    case RequestReader::Failure::WrongType: return fail("decode: wrong value type");
    case RequestReader::Failure::TooDeep: return fail("decode: nested too deeply");
    case RequestReader::Failure::Syntax: return fail("decode: " + reader.syntaxError());
    case RequestReader::Failure::None: break;
  }
  return fail("decode: malformed line");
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

namespace {

// The service's answers are shallow; a deeper line is refused while it is parsed,
// before anything recursive (dump, copy, state reading) touches it.
constexpr int kMaxResponseDepth = 64;
struct ResponseTooDeep {};

}  // namespace

Result<Response> decodeResponse(std::string_view line) {
  try {
    auto j = Json::parse(line.begin(), line.end(), [](int depth, Json::parse_event_t event, Json&) {
      if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
          depth >= kMaxResponseDepth)
        throw ResponseTooDeep{};
      return true;
    });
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
  } catch (const ResponseTooDeep&) {
    return fail("response: nested too deeply");
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("response: ") + e.what());
  }
}

}  // namespace vesk::ipc
