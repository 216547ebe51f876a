/*
 * Converts between UTC timestamps in text form and seconds since 1970. The calendar arithmetic is
 * done here, so the local time zone plays no part. Parsing checks every field before counting
 * days, formatting takes the same route backwards, and both return nothing for input they cannot
 * represent.
 */
#include "date.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace vesk::widgets {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last. 1970-01-01 thus falls in year
  // 1969: era 4, day 135080 of it, and 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Months counted from March go back to 1 to 12: 0 is March, 10 is January.
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : days[m - 1];
}

// Accepts digits only, no sign or blank, and leaves out untouched on failure.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

}  // namespace

Date Date::now() {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  return Date{static_cast<double>(ns) / 1e9};
}

bool Date::isFinite() const { return std::isfinite(seconds); }

std::optional<Date> parseInternetDateTime(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The shortest form, without a fraction, has 20 characters; this also keeps the fixed positions
  // below in range.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, year) || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return std::nullopt;
  }
  size_t pos = 19;
  double fraction = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    fraction = std::strtod(std::string("0.").append(s.substr(start, pos - start)).c_str(), nullptr);
  }
  // The Z must be the last character, so numeric offsets are refused.
  if (pos + 1 != s.size() || s[pos] != 'Z') return std::nullopt;
  // The month is tested first because daysInMonth uses it as an index. A leap second, 60, is
  // refused.
  if (month < 1 || month > 12 || day < 1 || day > static_cast<int>(daysInMonth(year, month)) ||
      hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const int64_t days = daysFromCivil(year, month, day);
  const int64_t whole = days * 86400 + hour * 3600 + minute * 60 + second;
  return Date{static_cast<double>(whole) + fraction};
}

std::optional<std::string> formatInternetDateTime(Date d) {
  if (!d.isFinite()) return std::nullopt;
  // Keeps the year within 0000 to 9999, the four digits printed.
  if (d.seconds < -62167219200.0 || d.seconds >= 253402300800.0) return std::nullopt;
  // Milliseconds are truncated, but a parsed ".123" must not print as ".122" just
  // because the double lies a hair below it: within a few units of the double's
  // precision, the nearest millisecond counts.
  const double whole = std::floor(d.seconds);
  const double x = (d.seconds - whole) * 1000.0;
  const double nearest = std::round(x);
  // Four steps between neighbouring doubles, in milliseconds, but at least 0.001.
  const double slack = std::max(1e-3, (std::nextafter(std::fabs(d.seconds), INFINITY) - std::fabs(d.seconds)) * 4000.0);
  const int64_t ms = static_cast<int64_t>(whole) * 1000 +
                     static_cast<int64_t>(std::fabs(x - nearest) <= slack ? nearest : std::floor(x));
  // Rounding up may have reached the year 10000 after the first check.
  if (ms >= 253402300800000) return std::nullopt;
  // Rounds down for times before 1970: -1 ms gives second -1 and 999 ms, so 23:59:59.999 of the
  // day before.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  const int64_t milli = ms - secs * 1000;
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  const int64_t rem = secs - days * 86400;
  int64_t y;
  unsigned m, dd;
  civilFromDays(days, y, m, dd);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(y), m, dd,
                static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                static_cast<int>(rem % 60), static_cast<int>(milli));
  return std::string(buf);
}

}  // namespace vesk::widgets
