// A point in time as the widget programs keep it: seconds since the Unix epoch as a
// double, so that sub-second precision survives and "not finite" stays expressible
// (a snapshot may carry such a time and must then count as no observation).
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::widgets {

struct Date {
  double seconds = 0;  // since 1970-01-01T00:00:00Z

  // 0001-01-01T00:00:00Z: "nothing was observed".
  static Date distantPast() { return Date{-62135596800.0}; }
  static Date now();
  bool isFinite() const;
  Date operator+(double s) const { return Date{seconds + s}; }
  double operator-(Date o) const { return seconds - o.seconds; }
  auto operator<=>(const Date&) const = default;
};

// Internet date-time in UTC, "YYYY-MM-DDTHH:MM:SS" with an optional fraction of one
// or more digits, then "Z". Invalid calendar dates (a 30th of February, hour 24,
// second 60) are refused rather than rolled over.
std::optional<Date> parseInternetDateTime(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" (milliseconds truncated); nullopt when the time is not
// finite or its year falls outside 0000..9999.
std::optional<std::string> formatInternetDateTime(Date d);

}  // namespace vesk::widgets
