#include "logx/redact.h"

#include <re2/re2.h>
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vesk::logx {

namespace {

struct Patterns {
  RE2 url{R"((?i)\b[a-z][a-z0-9+.-]*://[^\s"'<>]+)"};
  RE2 secret{R"((?i)(token|password|pass|secret|authorization|bearer)(["'=: ]+)[^\s"',}]+)"};
  RE2 uuid{R"((?i)\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b)"};
  RE2 ipv4{R"(\b(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}\b)"};
  RE2 ipv6{R"((?i)\b[0-9a-f]{1,4}(?::[0-9a-f]{0,4}){2,7})"};
  RE2 clock{R"(^\d{1,2}:\d{2}:\d{2}(\.\d+)?$|^\d{1,2}:\d{2}:\d{2}:?$)"};
  RE2 host{R"((?i)\b(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+(?:[a-z]{2,24}|xn--[a-z0-9-]{2,59})\b)"};
  RE2 exemptExt{R"(\.(exe|dll|sock|log|dat|json|go|txt)$)"};
  RE2 longID{R"(\b[A-Za-z0-9_-]{24,}\b)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

constexpr std::array<std::string_view, 6> kExemptNames = {
    "xray.exe", "sing-box.exe", "wintun.dll", "service.log", "geoip.dat", "geosite.dat"};

// Replaces every non-overlapping match, left to right, by what `replace` returns
// for it (given the match and its first capture group, if any).
template <class F>
void replaceEach(std::string& text, const RE2& re, F replace) {
  const int groups = std::min(re.NumberOfCapturingGroups(), 1);
  re2::StringPiece m[2];
  std::string out;
  size_t pos = 0;
  bool changed = false;
  while (pos <= text.size() &&
         re.Match(text, pos, text.size(), RE2::UNANCHORED, m, 1 + groups)) {
    size_t start = static_cast<size_t>(m[0].data() - text.data());
    size_t end = start + m[0].size();
    out.append(text, pos, start - pos);
    std::string_view whole(m[0].data(), m[0].size());
    std::string_view g1 = groups ? std::string_view(m[1].data(), m[1].size()) : std::string_view();
    out += replace(whole, g1);
    changed = true;
    if (end == start) {
      if (end < text.size()) out += text[end];
      end += 1;
    }
    pos = end;
  }
  if (!changed) return;
  if (pos < text.size()) out.append(text, pos, std::string::npos);
  text = std::move(out);
}

// RE2 reads text as UTF-8 and matches no character class against a byte that is
// not part of a valid sequence, so a value holding such a byte would end its match
// early and leave the rest of the secret in the clear. Each invalid byte becomes
// one U+FFFD (as a UTF-8 decoder reads it), which every rule treats as an
// ordinary character of the value.
std::string validUTF8(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(in.data() + i),
                              static_cast<utf8proc_ssize_t>(in.size() - i), &cp);
    if (n > 0) {
      out.append(in.data() + i, static_cast<size_t>(n));
      i += static_cast<size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
    }
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string Redact(std::string_view in) {
  const Patterns& p = patterns();
  std::string text = validUTF8(in);
  RE2::GlobalReplace(&text, p.url, "<url>");
  RE2::GlobalReplace(&text, p.secret, "\\1\\2<hidden>");
  RE2::GlobalReplace(&text, p.uuid, "<uuid>");
  replaceEach(text, p.ipv4, [](std::string_view whole, std::string_view first) {
    if (first == "127") return std::string(whole);
    return std::string(first) + ".x.x.x";
  });
  replaceEach(text, p.ipv6, [&p](std::string_view whole, std::string_view) {
    if (RE2::PartialMatch(whole, p.clock)) return std::string(whole);
    return std::string("<ipv6>");
  });
  replaceEach(text, p.host, [&p](std::string_view whole, std::string_view) {
    std::string l = lower(whole);
    if (std::find(kExemptNames.begin(), kExemptNames.end(), l) != kExemptNames.end() ||
        RE2::PartialMatch(l, p.exemptExt))
      return std::string(whole);
    return std::string("<host>");
  });
  RE2::GlobalReplace(&text, p.longID, "<id>");
  return text;
}

}  // namespace vesk::logx
