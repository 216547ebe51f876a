/*
 * Implements small text checks on string views, decoding UTF-8 through utf8proc only where Unicode
 * matters. trimSpace walks whole runes inwards from both ends, the case converters touch ASCII
 * letters alone, and the address helpers lean on inet_pton. An invalid byte is carried as rune -1,
 * which is neither white space nor equal to a letter, so malformed input ends a trim or fails a
 * match instead of raising an error.
 */
#include "core/config/text.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <cstring>

namespace vesk::core::text {

namespace {

bool isSpaceRune(utf8proc_int32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes one rune at s[i]; an invalid byte counts as a one-byte rune -1.
utf8proc_int32_t runeAt(std::string_view s, size_t i, size_t& len) {
  utf8proc_int32_t c = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &c);
  if (n <= 0) {
    len = 1;
    return -1;
  }
  len = static_cast<size_t>(n);
  return c;
}

// The last rune ending at s[end-1]; -1 with length 1 when it is not valid UTF-8.
utf8proc_int32_t runeBefore(std::string_view s, size_t end, size_t& len) {
  size_t start = end - 1;
  size_t steps = 0;
  // A rune has at most three continuation bytes, so three steps back suffice.
  while (start > 0 && steps < 3 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
    --start;
    ++steps;
  }
  size_t n = 0;
  utf8proc_int32_t c = runeAt(s, start, n);
  // The rune must end exactly at end: for 'a' then a stray 0x80, the step back decodes 'a' with
  // length 1, 0 + 1 is not 2, and the stray byte is reported as invalid.
  if (c < 0 || start + n != end) {
    len = 1;
    return -1;
  }
  len = n;
  return c;
}

utf8proc_int32_t simpleFold(utf8proc_int32_t c) {
  if (c < 0) return c;
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  utf8proc_int32_t out[4];
  int last = 0;
  auto n = utf8proc_decompose_char(c, out, 4, UTF8PROC_CASEFOLD, &last);
  // A fold into several runes is a full folding only; the simple folding keeps
  // such a rune apart from any single ASCII letter.
  return n == 1 ? out[0] : c;
}

}  // namespace

// The result is a view into s and lives only as long as its storage. Input of white space alone
// gives an empty view.
std::string_view trimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    size_t n = 0;
    if (!isSpaceRune(runeAt(s, b, n))) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    size_t n = 0;
    if (!isSpaceRune(runeBefore(s, e, n))) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // UTF-8 bytes of other letters lie outside 'A' to 'Z', so they pass unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  return out;
}

bool isIPLiteral(std::string_view s) {
  // inet_pton reads up to a NUL, so text with an embedded one would be judged by its first part
  // alone.
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return false;
  std::string z(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, z.c_str(), buf) == 1 || inet_pton(AF_INET6, z.c_str(), buf) == 1;
}

std::optional<std::string> ipv4Of(std::string_view s) {
  if (s.empty() || s.size() > 64 || s.find('\0') != std::string_view::npos) return std::nullopt;
  std::string z(s);
  unsigned char buf[16];
  const unsigned char* v4 = nullptr;
  if (inet_pton(AF_INET, z.c_str(), buf) == 1) {
    v4 = buf;
  } else if (inet_pton(AF_INET6, z.c_str(), buf) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, mapped, 12) != 0) return std::nullopt;
    v4 = buf + 12;
  } else {
    return std::nullopt;
  }
  char out[INET_ADDRSTRLEN];
  if (!inet_ntop(AF_INET, v4, out, sizeof out)) return std::nullopt;
  return std::string(out);
}

std::optional<std::string> splitHostPortHost(std::string_view hp) {
  size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;  // missing port
  size_t j = 0, k = 0;
  std::string_view host;
  if (hp[0] == '[') {
    size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    if (end + 1 == hp.size()) return std::nullopt;  // missing port
    // For "[::1]:443", i is 5 and end is 4, so host is "::1"; j and k then start the bracket
    // searches past the accepted pair.
    if (end + 1 != i) return std::nullopt;          // too many colons or junk after ']'
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    // An unbracketed "::1:443" leaves "::1" here and is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

bool equalFoldASCII(std::string_view key, std::string_view word) {
  size_t i = 0, w = 0;
  while (i < key.size() && w < word.size()) {
    size_t n = 1;
    utf8proc_int32_t c = static_cast<unsigned char>(key[i]) < 0x80
                             ? static_cast<utf8proc_int32_t>(key[i])
                             : runeAt(key, i, n);
    // Only the key is folded, so word must be lower case. The Kelvin sign takes three key bytes
    // for one letter of word, hence two separate indexes.
    if (simpleFold(c) != static_cast<utf8proc_int32_t>(word[w])) return false;
    i += n;
    ++w;
  }
  return i == key.size() && w == word.size();
}

}  // namespace vesk::core::text
