/*
 * Formats text in the style of Go's fmt package from arguments held as tagged FmtArg values.
 * formatArgs scans the format once, collects flags, width and precision into a Spec, and hands it
 * to render with the next argument. render leaves the layout of numeric verbs to snprintf and pads
 * other text itself. A verb that does not suit its argument, or a wrong number of arguments, does
 * not fail the call but shows up as a %! mark in the output.
 */
#include "common/format.h"

#include <utf8proc.h>

#include <charconv>
#include <cstdio>

namespace vesk {

namespace {

// Decides what quote() may copy unchanged. The ASCII space is the only separator that passes;
// controls, format characters, surrogates, private-use and unassigned code points are to be
// escaped.
bool isPrintRune(int32_t r) {
  if (r == ' ') return true;
  if (r < 0x20 || r == 0x7f) return false;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_CC:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_CS:
    case UTF8PROC_CATEGORY_CO:
    case UTF8PROC_CATEGORY_CN:
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return false;
    default:
      return true;
  }
}

// Go's float formatting for %v: the shortest text that reads back the same value,
// in %e form for large and small exponents.
std::string shortestFloat(double d) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  if (ec != std::errc()) return "NaN";
  return std::string(buf, end);
}

std::string fmtDurFrac(uint64_t v, int prec) {
  // v is in units of 10^-prec; prints integer part and trimmed fraction.
  uint64_t pow = 1;
  for (int i = 0; i < prec; ++i) pow *= 10;
  std::string out = std::to_string(v / pow);
  uint64_t frac = v % pow;
  if (frac) {
    std::string f = std::to_string(frac);
    // to_string drops leading zeros, which matter in a fraction: v = 1050 with prec 3 leaves 50,
    // which is filled to "050" and trimmed to "05", giving "1.05".
    f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out;
}

// One parsed verb with its options. A width or prec of -1 means that none was given, which for
// prec differs from an explicit 0.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

std::string pad(std::string s, const Spec& sp) {
  if (sp.width < 0) return s;
  // Width counts characters (code points), as Go does.
  size_t n = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "µs" is three bytes
  // but two characters, so width 4 adds two fill characters.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  if (n >= static_cast<size_t>(sp.width)) return s;
  // Zeros are used only on the left; added after the text they would read as further digits.
  std::string fill(static_cast<size_t>(sp.width) - n, sp.zero && !sp.minus ? '0' : ' ');
  return sp.minus ? s + fill : fill + s;
}

// Rebuilds a C format from the Spec: zero flag, width 8, precision 2 and 'f' give "%08.2f". The
// type of value must match lenmod and conv, because snprintf cannot check it: a 64-bit long long
// type for "ll", a double for the empty modifier.
std::string cnum(const Spec& sp, const char* lenmod, char conv, auto value) {
  std::string f = "%";
  if (sp.minus) f += '-';
  if (sp.plus) f += '+';
  if (sp.space) f += ' ';
  if (sp.zero) f += '0';
  if (sp.sharp) f += '#';
  if (sp.width >= 0) f += std::to_string(sp.width);
  if (sp.prec >= 0) f += "." + std::to_string(sp.prec);
  f += lenmod;
  f += conv;
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
  if (n < 0) return {};
  // snprintf returns the full length needed even when the text was cut, so a longer result, such
  // as %f of 1e300, is printed again into a buffer of exactly that size plus the terminator.
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(big.data(), big.size(), f.c_str(), value);
  big.resize(static_cast<size_t>(n));
  return big;
}

// Marks an argument that does not suit its verb while still showing its value: %d with the string
// hi gives "%!d(hi)".
std::string bad(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + detail::formatOne(a) + ")";
}

std::string render(const Spec& sp, const FmtArg& a) {
  using T = FmtArg::Type;
  switch (sp.verb) {
    case 'v':
    case 's': {
      // Numbers and booleans are not strings to %s and get the mark; durations, errors and lists
      // go on with their usual text.
      if (sp.verb == 's' && (a.type == T::Int || a.type == T::Uint || a.type == T::Double ||
                             a.type == T::Bool))
        return bad('s', a);
      std::string s = detail::formatOne(a);
      if (sp.prec >= 0 && a.type == T::Str && s.size() > static_cast<size_t>(sp.prec))
        s.resize(static_cast<size_t>(sp.prec));
      Spec p = sp;
      p.zero = false;
      return pad(std::move(s), p);
    }
    // Only the text is produced here; formatArgs records which error was wrapped.
    case 'w':
      return pad(detail::formatOne(a), sp);
    case 'q':
      if (a.type == T::Str || a.type == T::Err) return pad(quote(a.s), sp);
      if (a.type == T::List) {
        std::string out = "[";
        // Items are quoted one by one, so a and b give ["a" "b"] and an item containing a space
        // stays recognisable.
        for (size_t i = 0; i < a.list.size(); ++i) out += (i ? " " : "") + quote(a.list[i]);
        return out + "]";
      }
      return bad('q', a);
    case 't':
      if (a.type != T::Bool) return bad('t', a);
      return pad(a.b ? "true" : "false", sp);
    case 'd':
      if (a.type == T::Int) return cnum(sp, "ll", 'd', static_cast<long long>(a.i));
      // The unsigned conversion is needed for values above the signed 64-bit maximum, which 'd'
      // would show as negative.
      if (a.type == T::Uint) return cnum(sp, "ll", 'u', static_cast<unsigned long long>(a.u));
      // %d shows a duration as its bare count, while %v gives text such as 1.5s.
      if (a.type == T::Dur) return cnum(sp, "ll", 'd', static_cast<long long>(a.dur.count()));
      return bad('d', a);
    case 'x':
    case 'X':
      if (a.type == T::Int) {
        if (a.i < 0) return "-" + cnum(sp, "ll", sp.verb, static_cast<unsigned long long>(-a.i));
        return cnum(sp, "ll", sp.verb, static_cast<unsigned long long>(a.i));
      }
      if (a.type == T::Uint) return cnum(sp, "ll", sp.verb, static_cast<unsigned long long>(a.u));
      if (a.type == T::Str) {
        static const char* digs[2] = {"0123456789abcdef", "0123456789ABCDEF"};
        const char* dg = digs[sp.verb == 'X'];
        std::string out;
        // Strings are dumped byte by byte with two digits each, so "hi" becomes 6869.
        for (unsigned char c : a.s) {
          out += dg[c >> 4];
          out += dg[c & 15];
        }
        return pad(out, sp);
      }
      return bad(sp.verb, a);
    case 'f':
    case 'e':
    case 'g': {
      double v;
      if (a.type == T::Double) v = a.d;
      else if (a.type == T::Int) return bad(sp.verb, a);
      else return bad(sp.verb, a);
      Spec p = sp;
      if (p.prec < 0 && sp.verb == 'f') p.prec = 6;
      return cnum(p, "", sp.verb, v);
    }
    default:
      return std::string("%!") + sp.verb + "(" + detail::formatOne(a) + ")";
  }
}

}  // namespace

// Walks the text one code point at a time: printable characters are copied and the others become
// escapes, so the result holds no raw control characters or invalid UTF-8.
std::string quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Advanced before the switch, because its cases use continue to go straight to the next
      // round of the loop.
      ++i;
      switch (c) {
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7f) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    utf8proc_int32_t r;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    // A byte that starts no valid sequence is escaped alone and the scan resumes at the next byte,
    // so malformed input neither stops the loop nor swallows what follows.
    if (n <= 0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
      ++i;
      continue;
    }
    if (isPrintRune(r)) {
      out.append(s.substr(i, static_cast<size_t>(n)));
    } else {
      char buf[16];
      if (r < 0x10000) std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
      else std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
      out += buf;
    }
    i += static_cast<size_t>(n);
  }
  out += '"';
  return out;
}

std::string goDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating the smallest int64_t would overflow, so 1 is added before the sign change and
  // restored in unsigned arithmetic: -5 becomes 4, then 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  std::string out;
  // Below one second a single unit is used, the largest that leaves a whole part of at least 1:
  // 1500 ns gives "1.5µs".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) out = std::to_string(u) + "ns";
    else if (u < 1000000ULL) out = fmtDurFrac(u, 3) + "µs";
    else out = fmtDurFrac(u, 6) + "ms";
  } else {
    // From one second on, the text is built from the right, and smaller units stay even when zero:
    // 90 minutes leave 0 seconds and 90 minutes, which split into 1 hour and 30 and give
    // "1h30m0s".
    uint64_t secsNs = u % 60000000000ULL;
    uint64_t mins = u / 60000000000ULL;
    out = fmtDurFrac(secsNs, 9) + "s";
    if (mins > 0) {
      uint64_t h = mins / 60;
      mins %= 60;
      out = std::to_string(mins) + "m" + out;
      if (h > 0) out = std::to_string(h) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

namespace detail {
std::string formatOne(const FmtArg& a) {
  using T = FmtArg::Type;
  switch (a.type) {
    case T::Int: return std::to_string(a.i);
    case T::Uint: return std::to_string(a.u);
    case T::Double: return shortestFloat(a.d);
    case T::Bool: return a.b ? "true" : "false";
    case T::Str: return a.s;
    case T::Err: return a.s;
    case T::Dur: return goDuration(a.dur);
    // Items are joined by spaces without quotes, so a and b give [a b].
    case T::List: {
      std::string out = "[";
      for (size_t i = 0; i < a.list.size(); ++i) {
        if (i) out += ' ';
        out += a.list[i];
      }
      return out + "]";
    }
  }
  return {};
}
}  // namespace detail

std::string formatArgs(std::string_view fmt, std::span<const FmtArg> args, const Error** wrapped) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    // Flags may come in any order. A 0 in this position is a flag, not a width digit: "%05d" sets
    // zero first and then reads width 5.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') sp.minus = true;
      else if (f == '+') sp.plus = true;
      else if (f == '0') sp.zero = true;
      else if (f == ' ') sp.space = true;
      else if (f == '#') sp.sharp = true;
      else break;
    }
    while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
      // The first digit replaces the -1 that means "no width": for "%12d" the value goes from -1
      // to 1 and then to 12.
      sp.width = (sp.width < 0 ? 0 : sp.width * 10) + (fmt[i] - '0');
      ++i;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, so "%.f" prints no decimals.
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = fmt[i];
    // Handled before an argument is taken, so "%%" does not shift the arguments of later verbs.
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += std::string("%!") + sp.verb + "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    // Only the first %w with an error is recorded, and only if the caller's pointer starts out
    // null. The stored pointer is borrowed, so it is valid no longer than the error it points to.
    if (sp.verb == 'w' && wrapped && !*wrapped && a.type == FmtArg::Type::Err) *wrapped = a.err;
    out += render(sp, a);
  }
  // Arguments without a verb are appended rather than lost: the format "a" with 1 and 2 gives
  // "a%!(EXTRA 1, 2)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += detail::formatOne(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace vesk
