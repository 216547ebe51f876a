/*
 * Holds the rules for which snapshot values may exist, how they age and how they travel as JSON.
 * Decoding parses the text, checks the fields strictly, then hands the values to the constructor,
 * which filters name and traffic; encoding goes the other way and applies the same filters again.
 * Wrong types and unknown fields fail a decode, whereas an unsuitable name or traffic value is
 * dropped without an error. Ageing is not stored: presentation() derives what to show from a given
 * time.
 */
#include "snapshot.h"

#include <utf8proc.h>

#include <array>
#include <cmath>

namespace vesk::widgets {

namespace {

// Indexed by the numeric value of State in both directions, so the order must match the enum's.
constexpr std::array<std::string_view, 6> kStateTexts = {
    "unknown", "disconnected", "connecting", "connected", "disconnecting", "unavailable"};

constexpr std::array<std::string_view, 5> kKeys = {"version", "observedAt", "state", "serverName",
                                                   "trafficGB"};

std::optional<double> acceptableTraffic(std::optional<double> t) {
  if (!t || !std::isfinite(*t) || *t < 0) return std::nullopt;
  return *t == 0 ? 0.0 : *t;  // -0 is stored as 0
}

void appendUTF8(std::string& out, char32_t c) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Lets 1 and 1.0 pass as version one. A whole number such as 2 has the right type but the wrong
// value, while 1.5 or a string clears typeOK, so that decode() can report the two cases
// differently.
bool isIntegralOne(const nlohmann::json& v, bool& typeOK) {
  typeOK = true;
  if (v.is_number_integer()) return v.get<int64_t>() == 1;
  if (v.is_number_unsigned()) return v.get<uint64_t>() == 1;
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && std::trunc(d) == d) return d == 1;
  }
  typeOK = false;
  return false;
}

}  // namespace

std::string_view stateText(State s) { return kStateTexts[static_cast<size_t>(s)]; }

std::optional<State> parseState(std::string_view text) {
  for (size_t i = 0; i < kStateTexts.size(); ++i) {
    if (kStateTexts[i] == text) return static_cast<State>(i);
  }
  return std::nullopt;
}

namespace text {

std::optional<std::u32string> scalars(std::string_view utf8) {
  std::u32string out;
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(utf8.size());
  while (left > 0) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(p, left, &c);
    // A negative count signals invalid UTF-8; empty input never gets here and yields an empty
    // string, not nullopt.
    if (n <= 0 || c < 0) return std::nullopt;
    out.push_back(static_cast<char32_t>(c));
    p += n;
    left -= n;
  }
  return out;
}

bool isWhiteSpace(char32_t c) {
  // Tab to carriage return and U+0085 have category Cc, so the separator categories below would
  // miss them.
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_ZS || cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

bool isControlOrFormat(char32_t c) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return cat == UTF8PROC_CATEGORY_CC || cat == UTF8PROC_CATEGORY_CF;
}

std::string trimWhiteSpace(std::string_view utf8) {
  auto s = scalars(utf8);
  if (!s) return std::string(utf8);
  size_t b = 0, e = s->size();
  while (b < e && isWhiteSpace((*s)[b])) ++b;
  while (e > b && isWhiteSpace((*s)[e - 1])) --e;
  std::string out;
  for (size_t i = b; i < e; ++i) appendUTF8(out, (*s)[i]);
  return out;
}

}  // namespace text

std::optional<std::string> safeServerName(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  if (!text::scalars(*name)) return std::nullopt;  // not text at all
  // Trimming comes before the control check, so a trailing line break is removed, while one inside
  // the name makes the whole name drop.
  std::string trimmed = text::trimWhiteSpace(*name);
  auto sc = text::scalars(trimmed);
  // The limit counts scalars, not bytes: 80 two-byte letters, 160 bytes, still pass.
  if (trimmed.empty() || sc->size() > 80) return std::nullopt;
  std::string lower;
  for (char32_t c : *sc) {
    if (text::isControlOrFormat(c)) return std::nullopt;
    appendUTF8(lower, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
  }
  for (std::string_view bad : {"@", "://", "?", "#", "="}) {
    if (trimmed.find(bad) != std::string::npos) return std::nullopt;
  }
  if (lower.find("bearer ") != std::string::npos) return std::nullopt;
  return trimmed;
}

const VeskMacWidgetSnapshot VeskMacWidgetSnapshot::unknown{State::Unknown, Date::distantPast()};

VeskMacWidgetSnapshot::VeskMacWidgetSnapshot(State state, Date observedAt,
                                             std::optional<std::string> serverName,
                                             std::optional<double> trafficGB)
    : observedAt_(observedAt),
      state_(state),
      serverName_(safeServerName(serverName)),
      trafficGB_(acceptableTraffic(trafficGB)) {}

bool VeskMacWidgetSnapshot::hasObservation() const {
  return observedAt_.isFinite() && observedAt_ != Date::distantPast();
}

std::optional<Date> VeskMacWidgetSnapshot::expiresAt() const {
  if (!hasObservation()) return std::nullopt;
  return observedAt_ + freshnessTTL;
}

// Derives a new record and leaves the stored one alone. With an observation at t, t + 899 still
// shows everything; at t + 900 only the time remains, with state Unknown and no name or traffic.
// An `at` earlier than t gives the shared unknown value.
VeskMacWidgetSnapshot VeskMacWidgetSnapshot::presentation(Date at) const {
  if (observedAt_ == Date::distantPast() || !observedAt_.isFinite() || !at.isFinite() ||
      observedAt_ > at) {
    return unknown;
  }
  if (at - observedAt_ < freshnessTTL) {
    return VeskMacWidgetSnapshot(state_, observedAt_, serverName_, trafficGB_);
  }
  return VeskMacWidgetSnapshot(State::Unknown, observedAt_);
}

bool VeskMacWidgetSnapshot::operator==(const VeskMacWidgetSnapshot& o) const {
  return version_ == o.version_ && observedAt_ == o.observedAt_ && state_ == o.state_ &&
         serverName_ == o.serverName_ && trafficGB_ == o.trafficGB_;
}

Result<VeskMacWidgetSnapshot> VeskMacWidgetSnapshot::decode(const nlohmann::json& obj) {
  if (!obj.is_object()) return fail("Widget snapshot is not an object");
  // One foreign key refuses the whole object, before the known fields are looked at.
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (auto k : kKeys) known = known || key == k;
    if (!known) return fail("Unexpected widget field");
  }

  auto version = obj.find("version");
  if (version == obj.end()) return fail("Missing widget field version");
  bool typeOK = false;
  bool one = isIntegralOne(*version, typeOK);
  if (!typeOK) return fail("Invalid widget field version");
  if (!one) return fail("Unsupported widget version");

  auto observed = obj.find("observedAt");
  if (observed == obj.end()) return fail("Missing widget field observedAt");
  if (!observed->is_string()) return fail("Invalid widget field observedAt");
  const auto& observedText = observed->get_ref<const std::string&>();
  std::optional<Date> observedAt;
  // Forty characters leave room for 19 fraction digits: 19 go to date and time, one to the point
  // and one to the Z.
  if (observedText.size() <= 40 && observedText.ends_with('Z')) {
    observedAt = parseInternetDateTime(observedText);
  }
  if (!observedAt) return fail("Invalid observation time");

  auto stateIt = obj.find("state");
  if (stateIt == obj.end()) return fail("Missing widget field state");
  if (!stateIt->is_string()) return fail("Invalid widget field state");
  auto state = parseState(stateIt->get_ref<const std::string&>());
  if (!state) return fail("Invalid widget field state");

  std::optional<std::string> serverName;
  // An explicit null counts the same as a missing key, here and for the traffic.
  if (auto it = obj.find("serverName"); it != obj.end() && !it->is_null()) {
    if (!it->is_string()) return fail("Invalid widget field serverName");
    serverName = it->get<std::string>();
  }
  std::optional<double> traffic;
  if (auto it = obj.find("trafficGB"); it != obj.end() && !it->is_null()) {
    if (!it->is_number()) return fail("Invalid widget field trafficGB");
    traffic = it->get<double>();
  }
  return VeskMacWidgetSnapshot(*state, *observedAt, std::move(serverName), traffic);
}

Result<VeskMacWidgetSnapshot> VeskMacWidgetSnapshot::decodeBytes(std::string_view bytes) {
  nlohmann::json obj;
  try {
    // Parsing throws on malformed input; the catch keeps the exception from leaving a function
    // whose callers expect a Result.
    obj = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).setTag("json"));
  }
  return decode(obj);
}

Result<nlohmann::json> VeskMacWidgetSnapshot::encode() const {
  // Milliseconds are truncated, so a snapshot observed at 12.3456 seconds comes back as 12.345 and
  // no longer compares equal to the original.
  auto observed = formatInternetDateTime(observedAt_);
  if (!observed) return fail("Invalid observation time");
  nlohmann::json obj = nlohmann::json::object();  // std::map: keys come out sorted
  obj["version"] = currentVersion;
  obj["observedAt"] = *observed;
  obj["state"] = std::string(stateText(state_));
  if (auto name = safeServerName(serverName_)) obj["serverName"] = *name;
  if (auto traffic = acceptableTraffic(trafficGB_)) obj["trafficGB"] = *traffic;
  return obj;
}

Result<std::string> VeskMacWidgetSnapshot::encodeText() const {
  auto obj = encode();
  if (!obj) return fail(obj.error());
  try {
    // dump() throws when a string is not valid UTF-8; that too becomes an error value.
    return obj->dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace vesk::widgets
