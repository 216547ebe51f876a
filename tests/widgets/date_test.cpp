/*
 * Checks two functions that convert between internet date-time text and seconds since 1970. One
 * table pairs texts with the seconds they must parse to, or with a refusal; the other parses a
 * text, formats the result and compares the strings. Parsing takes UTC with a capital Z and
 * optional fraction digits, while formatting writes exactly three and fails for instants it cannot
 * express.
 */
#include "snapshot/date.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::widgets {
namespace {

struct ParseCase {
  const char* text;
  bool valid;
  // Compared only when valid is true; refused rows hold 0 as filler.
  double seconds;
};

TEST(WidgetDate, ParsesInternetDateTimesAndRefusesImpossibleOnes) {
  const ParseCase cases[] = {
      {"1970-01-01T00:00:00Z", true, 0},
      {"2026-12-16T07:00:00Z", true, 1797404400},
      {"2026-12-16T07:00:00.5Z", true, 1797404400.5},
      {"2026-12-16T07:00:00.123Z", true, 1797404400.123},
      {"2026-12-16T07:00:00.1234Z", true, 1797404400.1234},
      {"2024-02-29T12:00:00Z", true, 1709208000},
      {"0001-01-01T00:00:00Z", true, -62135596800},
      {"2023-02-29T12:00:00Z", false, 0},
      {"2026-02-30T00:00:00Z", false, 0},
      {"2026-04-31T00:00:00Z", false, 0},
      {"2026-13-01T00:00:00Z", false, 0},
      {"2026-00-01T00:00:00Z", false, 0},
      {"2026-12-16T24:00:00Z", false, 0},
      {"2026-12-16T23:60:00Z", false, 0},
      {"2026-12-16T23:59:60Z", false, 0},
      {"2026-12-16T07:00:00+03:00", false, 0},
      {"2026-12-16T07:00:00z", false, 0},
      {"2026-12-16 07:00:00Z", false, 0},
      {"2026-12-16T07:00:00.Z", false, 0},
      {"2026-12-16T07:00Z", false, 0},
      {"2026-12-16T07:00:00ZZ", false, 0},
      {"+026-12-16T07:00:00Z", false, 0},
  };
  for (const auto& c : cases) {
    auto d = parseInternetDateTime(c.text);
    EXPECT_EQ(d.has_value(), c.valid) << c.text;
    if (d && c.valid) {
      // Doubles near 1.8e9 are about 2.4e-7 apart, so a fraction such as .1234 has no exact value
      // and needs this tolerance.
      EXPECT_NEAR(d->seconds, c.seconds, 1e-6) << c.text;
    }
  }
}

TEST(WidgetDate, FormatsUTCWithMillisecondsAndRoundTrips) {
  const std::pair<const char*, const char*> cases[] = {
      {"2026-12-16T07:00:00Z", "2026-12-16T07:00:00.000Z"},
      {"2026-12-16T07:00:00.1Z", "2026-12-16T07:00:00.100Z"},
      {"2026-12-16T07:00:00.123Z", "2026-12-16T07:00:00.123Z"},
      {"2026-12-16T07:00:00.999Z", "2026-12-16T07:00:00.999Z"},
      {"2026-12-16T07:00:00.9999Z", "2026-12-16T07:00:00.999Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.500Z"},
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00.000Z"},
      {"9999-12-31T23:59:59.001Z", "9999-12-31T23:59:59.001Z"},
  };
  for (const auto& [in, out] : cases) {
    auto d = parseInternetDateTime(in);
    ASSERT_TRUE(d) << in;
    // Extra digits are cut, not rounded: .9999 gives .999. A bare cut would not do, because the
    // double nearest to 1797404400.1 lies just below it and would print .099.
    EXPECT_EQ(formatInternetDateTime(*d).value_or("?"), out) << in;
  }
  EXPECT_FALSE(formatInternetDateTime(Date{std::numeric_limits<double>::infinity()}));
  EXPECT_FALSE(formatInternetDateTime(Date{std::nan("")}));
  // About 31.7 million years, far beyond a four-digit year.
  EXPECT_FALSE(formatInternetDateTime(Date{1e15}));
}

}  // namespace
}  // namespace vesk::widgets
