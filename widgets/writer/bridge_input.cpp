/*
 * Turns the bytes behind a descriptor into a snapshot ready to be written, in two steps that each
 * return a Result. `read` gathers the input up to a fixed bound; `decode` parses it as JSON,
 * checks the fields one after another and stops at the first failure. Only then does
 * VeskMacWidgetSnapshot build the value, whose date is compared with the original text and with
 * `now`. The two compiled patterns are the only state kept between calls.
 */
#include "bridge_input.h"

#include <re2/re2.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>

#include "widgets/writer/bridge_error.h"

namespace vesk::widgets {

namespace {

Error inputError(std::string detail) { return bridgeError(WidgetBridgeError::input, std::move(detail)); }

// Checks shape only: "2024-05-01T10:00:00.25Z" matches and an offset such as "+00:00" does not,
// but month 13 would, so `decode` still has to test the date itself.
const RE2& observedAtPattern() {
  static const RE2 re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d{1,3})?Z$)");
  return re;
}

// "\bbearer\s", case-insensitive, with \s as wide as the platform's engine has it
// (every Unicode separator, not only ASCII blanks).
const RE2& bearerPattern() {
  // RE2's \s omits the vertical tab, and U+0085 is not in \p{Z}, so both are listed. "Bearer abc"
  // matches; "Bearer" alone and "forbearer x" do not.
  static const RE2 re(R"((?i)\bbearer[\s\p{Z}\x{85}\x{0B}])");
  return re;
}

bool isNFC(std::string_view s) {
  // utf8proc_NFC reads up to a NUL and returns malloc'ed memory, hence the terminated copy and
  // `free`.
  std::unique_ptr<utf8proc_uint8_t, decltype(&free)> nfc(
      utf8proc_NFC(reinterpret_cast<const utf8proc_uint8_t*>(std::string(s).c_str())), &free);
  return nfc && std::string_view(reinterpret_cast<const char*>(nfc.get())) == s;
}

Status checkServerName(const nlohmann::json& value) {
  if (!value.is_string()) return fail(inputError("serverName is not a string"));
  const auto& name = value.get_ref<const std::string&>();
  if (name.empty()) return fail(inputError("serverName is empty"));
  if (name.find('\0') != std::string::npos) return fail(inputError("serverName holds NUL"));
  auto sc = text::scalars(name);
  if (!sc) return fail(inputError("serverName is not UTF-8"));
  // Counts scalars, not bytes: 80 four-byte characters, 320 bytes, still pass.
  if (sc->size() > 80) return fail(inputError("serverName is too long"));
  if (!isNFC(name)) return fail(inputError("serverName is not in NFC"));
  if (text::trimWhiteSpace(name) != name) return fail(inputError("serverName has blanks at its ends"));
  for (char32_t c : *sc) {
    if (text::isControlOrFormat(c)) return fail(inputError("serverName holds a control character"));
  }
  for (std::string_view bad : {"://", "@", "?", "#", "="}) {
    if (name.find(bad) != std::string::npos) return fail(inputError("serverName looks like an address"));
  }
  if (RE2::PartialMatch(name, bearerPattern())) return fail(inputError("serverName holds a token"));
  return ok();
}

}  // namespace

Result<std::string> WidgetBridgeInput::read(int fd) {
  return read([fd](char* buf, size_t n) { return ::read(fd, buf, n); });
}

Result<std::string> WidgetBridgeInput::read(const ReadFn& readSome) {
  std::string data;
  char chunk[1024];
  while (data.size() <= maximumBytes) {
    // Asks for one byte beyond the limit so that a full input can be told from an overlong one: at
    // 4096 bytes held, `want` is 1, and end of input accepts while one more byte refuses.
    size_t want = std::min<size_t>(sizeof chunk, maximumBytes + 1 - data.size());
    ssize_t n = readSome(chunk, want);
    if (n < 0) {
      // An interrupted call delivered nothing, so it is simply repeated.
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read"));
    }
    if (n == 0) break;
    // The clamp keeps a `readSome` that reports more than it was asked for from running past
    // `chunk`.
    data.append(chunk, static_cast<size_t>(std::min<ssize_t>(n, static_cast<ssize_t>(want))));
  }
  if (data.empty()) return fail(inputError("no input"));
  if (data.size() > maximumBytes) return fail(inputError("input too long"));
  return data;
}

Result<VeskMacWidgetSnapshot> WidgetBridgeInput::decode(std::string_view bytes, Date now) {
  // The size limits are repeated because callers may pass bytes that did not come from `read`.
  if (bytes.empty()) return fail(inputError("no input"));
  if (bytes.size() > maximumBytes) return fail(inputError("input too long"));
  if (!text::scalars(bytes)) return fail(inputError("input is not UTF-8"));

  nlohmann::json doc;
  try {
    // The parser throws; the exception becomes an error here, tagged "json" instead of `input`.
    doc = nlohmann::json::parse(bytes);
  } catch (const nlohmann::json::exception& e) {
    return fail(Error(e.what()).setTag("json"));
  }
  if (!doc.is_object()) return fail(inputError("input is not an object"));
  for (const auto& [key, value] : doc.items()) {
    if (key != "version" && key != "observedAt" && key != "state" && key != "serverName" &&
        key != "trafficGB") {
      return fail(inputError("unexpected key"));
    }
  }

  auto version = doc.find("version");
  // Compared as a double, so 1.0 is accepted like 1, while "1" and true are not.
  if (version == doc.end() || !version->is_number() || version->get<double>() != 1) {
    return fail(inputError("version"));
  }
  auto observed = doc.find("observedAt");
  if (observed == doc.end() || !observed->is_string() ||
      !RE2::FullMatch(observed->get_ref<const std::string&>(), observedAtPattern())) {
    return fail(inputError("observedAt"));
  }
  const std::string observedText = observed->get<std::string>();
  auto state = doc.find("state");
  if (state == doc.end() || !state->is_string() || !parseState(state->get_ref<const std::string&>())) {
    return fail(inputError("state"));
  }
  if (auto name = doc.find("serverName"); name != doc.end()) {
    // Presence alone counts: even a null serverName is refused unless the state is "connected".
    if (state->get<std::string>() != "connected") return fail(inputError("serverName without connection"));
    if (auto st = checkServerName(*name); !st) return fail(st.error());
  }
  if (auto traffic = doc.find("trafficGB"); traffic != doc.end()) {
    if (!traffic->is_number() || !std::isfinite(traffic->get<double>()) || traffic->get<double>() < 0) {
      return fail(inputError("trafficGB"));
    }
  }

  auto snapshot = VeskMacWidgetSnapshot::decode(doc);
  if (!snapshot) return fail(snapshot.error());

  // A lenient parser would roll a 30th of February over into March; the round trip
  // to the second catches any such date.
  auto formatted = formatInternetDateTime(snapshot->observedAt());
  // The 19 characters run from the year to the seconds, so differences in the fraction don't
  // matter. If 2023-02-30 became 2023-03-02, the texts would differ at the month.
  if (!formatted || formatted->compare(0, 19, observedText, 0, 19) != 0) {
    return fail(inputError("observedAt is not a real date"));
  }
  // A time equal to `now` passes; there is no tolerance for a clock running ahead.
  if (snapshot->observedAt() > now) return fail(inputError("observedAt is in the future"));
  return snapshot->presentation(now);
}

}  // namespace vesk::widgets
