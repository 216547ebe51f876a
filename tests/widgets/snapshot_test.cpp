/*
 * Pins down the snapshot record: how JSON is decoded, what the constructor keeps, how it is
 * encoded and how it looks at a given time. Decoding fails on a wrong structure, type, version or
 * time, but an unacceptable server name or a negative traffic figure is merely dropped and the
 * rest survives. Presentation then compares the observation time with the clock and replaces an
 * expired or implausible status with unknown. The tables go through these rules case by case, with
 * the clock passed in as a value.
 */
#include "snapshot/snapshot.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vesk::widgets {
namespace {

const Date kObserved{1797404400};  // 2026-12-16T07:00:00Z

// Builds a status document around one varied part. The version and state go in as raw JSON, so a
// caller can pass true or a quoted number and must quote a state itself; observed is put inside
// quotes here.
std::string doc(const std::string& extra, const std::string& observed = "2026-12-16T07:00:00Z",
                const std::string& version = "1", const std::string& state = "\"connected\"") {
  std::string s = "{\"version\":" + version + ",\"observedAt\":\"" + observed + "\",\"state\":" + state;
  // The separating comma is added only with extra text, because a trailing comma would be invalid
  // JSON and hide the rule under test.
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}

struct DecodeCase {
  std::string name;
  std::string json;
  std::string error;  // empty: decodes; "*": fails with any text
  // For a row that decodes, an absent value here means the field must come out absent, even if the
  // JSON had one.
  std::optional<std::string> serverName = {};
  std::optional<double> traffic = {};
};

TEST(WidgetSnapshotDecode, StrictRulesTable) {
  const std::string eighty(80, 'a');
  // Unknown keys are refused, even when they differ from a known one in case alone, and are
  // reported before other errors: the row with an extra key also has a bad time and version 2. The
  // version is compared as a number, so 1.0 passes while true and a quoted 1 fail. A null name
  // counts as absent, but a name of the wrong type fails the whole document. The long time has 41
  // bytes, one over the limit.
  const DecodeCase cases[] = {
      {"plain", doc(""), ""},
      {"full", doc("\"serverName\":\"Амстердам\",\"trafficGB\":3.5"), "", "Амстердам", 3.5},
      {"extra key", doc("\"servername\":\"x\""), "Unexpected widget field"},
      {"extra key checked before the version", doc("\"extra\":1", "bad", "2"), "Unexpected widget field"},
      {"version 2", doc("", "2026-12-16T07:00:00Z", "2"), "Unsupported widget version"},
      {"version as text", doc("", "2026-12-16T07:00:00Z", "\"1\""), "*"},
      {"version as flag", doc("", "2026-12-16T07:00:00Z", "true"), "*"},
      {"version 1.0", doc("", "2026-12-16T07:00:00Z", "1.0"), ""},
      {"missing version", R"({"observedAt":"2026-12-16T07:00:00Z","state":"connected"})", "*"},
      {"offset", doc("", "2026-12-16T10:00:00+03:00"), "Invalid observation time"},
      {"milliseconds", doc("", "2026-12-16T07:00:00.123Z"), ""},
      {"four fractional digits are read", doc("", "2026-12-16T07:00:00.1234Z"), ""},
      {"over 40 bytes", doc("", "2026-12-16T07:00:00.12345678901234567890Z"), "Invalid observation time"},
      {"30th of February", doc("", "2026-02-30T07:00:00Z"), "Invalid observation time"},
      {"observedAt as number", R"({"version":1,"observedAt":5,"state":"connected"})", "*"},
      {"state out of vocabulary", doc("", "2026-12-16T07:00:00Z", "1", "\"Connected\""), "*"},
      {"missing state", R"({"version":1,"observedAt":"2026-12-16T07:00:00Z"})", "*"},
      {"not an object", "[1]", "*"},
      {"name with URL", doc("\"serverName\":\"https://x.example\""), ""},
      {"name with at sign", doc("\"serverName\":\"me@example.com\""), ""},
      {"name with hash", doc("\"serverName\":\"NL #2\""), ""},
      {"name with query", doc("\"serverName\":\"a?b\""), ""},
      {"name with equals", doc("\"serverName\":\"key=value\""), ""},
      {"name with control", doc("\"serverName\":\"NL\\u0007\""), ""},
      {"name with format char", doc("\"serverName\":\"NL\\u200b1\""), ""},
      {"name of 81 scalars", doc("\"serverName\":\"" + eighty + "b\""), ""},
      {"name of 80 scalars", doc("\"serverName\":\"" + eighty + "\""), "", eighty},
      {"name with bearer", doc("\"serverName\":\"Bearer abc\""), ""},
      {"name trimmed", doc("\"serverName\":\"  NL 1 \\n\""), "", "NL 1"},
      {"decomposed name kept by the reader", doc("\"serverName\":\"E\\u0301\""), "", "E\u0301"},
      {"name null", doc("\"serverName\":null"), ""},
      {"name as number", doc("\"serverName\":5"), "*"},
      {"traffic -1", doc("\"trafficGB\":-1"), ""},
      {"traffic -0.5", doc("\"trafficGB\":-0.5"), ""},
      {"traffic 0", doc("\"trafficGB\":0"), "", std::nullopt, 0.0},
      {"traffic overflowing the parser", doc("\"trafficGB\":1e400"), "*"},
      {"traffic as flag", doc("\"trafficGB\":true"), "*"},
      {"traffic as text", doc("\"trafficGB\":\"3\""), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VeskMacWidgetSnapshot::decodeBytes(c.json);
    // An empty error expects success, so the optional fields are compared too; the star accepts
    // whatever text the parser gives.
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->version(), 1);
      EXPECT_EQ(r->serverName(), c.serverName);
      EXPECT_EQ(r->trafficGB(), c.traffic);
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.error != "*") {
        EXPECT_EQ(r.error().message(), c.error);
      }
    }
  }
}

TEST(WidgetSnapshotDecode, ReadsTimesWithAndWithoutFraction) {
  auto whole = VeskMacWidgetSnapshot::decodeBytes(doc(""));
  auto ms = VeskMacWidgetSnapshot::decodeBytes(doc("", "2026-12-16T07:00:00.250Z"));
  ASSERT_TRUE(whole && ms);
  EXPECT_DOUBLE_EQ(whole->observedAt().seconds, kObserved.seconds);
  // A quarter of a second is exact in binary, so the sum can be compared this closely.
  EXPECT_DOUBLE_EQ(ms->observedAt().seconds, kObserved.seconds + 0.25);
  EXPECT_EQ(whole->state(), State::Connected);
}

// Keys come out in alphabetical order, which makes the text predictable and lets the test compare
// whole strings.
TEST(WidgetSnapshotEncode, SortedKeysMillisecondsAndOnlyAcceptableValues) {
  VeskMacWidgetSnapshot full(State::Connected, kObserved + 0.5, std::string("NL 1"), 3.5);
  EXPECT_EQ(full.encodeText().value(),
            R"({"observedAt":"2026-12-16T07:00:00.500Z","serverName":"NL 1","state":"connected","trafficGB":3.5,"version":1})");
  // The constructor drops the name with an at sign and the negative traffic, so their keys are
  // left out instead of being written as null.
  VeskMacWidgetSnapshot bare(State::Disconnected, kObserved, std::string("x@y"), -1.0);
  EXPECT_EQ(bare.encodeText().value(),
            R"({"observedAt":"2026-12-16T07:00:00.000Z","state":"disconnected","version":1})");
  // The unknown record has no absent date: it carries the first instant of year 1, which still
  // encodes.
  EXPECT_EQ(VeskMacWidgetSnapshot::unknown.encodeText().value(),
            R"({"observedAt":"0001-01-01T00:00:00.000Z","state":"unknown","version":1})");
  // What is written reads back as the same record.
  auto back = VeskMacWidgetSnapshot::decodeBytes(full.encodeText().value());
  // Equality holds because half a second survives the three written digits unchanged.
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  // A date that cannot be formatted makes the whole encoding fail, so no text with a broken time
  // comes out.
  EXPECT_FALSE(VeskMacWidgetSnapshot(State::Connected, Date{std::nan("")}).encodeText());
}

TEST(WidgetSnapshot, ConstructorAppliesTheRules) {
  // The constructor filters its arguments as the decoder does: trimming leaves a name with an
  // equals sign, which is refused, and infinite traffic is dropped.
  VeskMacWidgetSnapshot s(State::Connected, kObserved, std::string(" a=b "),
                          std::numeric_limits<double>::infinity());
  EXPECT_EQ(s.version(), VeskMacWidgetSnapshot::currentVersion);
  EXPECT_FALSE(s.serverName());
  EXPECT_FALSE(s.trafficGB());
  EXPECT_FALSE(VeskMacWidgetSnapshot(State::Connected, kObserved, {}, std::nan("")).trafficGB());
  EXPECT_FALSE(VeskMacWidgetSnapshot::unknown.hasObservation());
  // Without an observation there is nothing to count from, so there is no expiry time.
  EXPECT_FALSE(VeskMacWidgetSnapshot::unknown.expiresAt());
  // Validity is 900 seconds from the observation.
  EXPECT_EQ(s.expiresAt().value(), kObserved + 900);
  EXPECT_FALSE(VeskMacWidgetSnapshot(State::Connected, Date{INFINITY}).hasObservation());
  // Equality includes the optional fields, so traffic of 1.0 differs from none.
  EXPECT_NE(VeskMacWidgetSnapshot(State::Connected, kObserved, {}, 1.0),
            VeskMacWidgetSnapshot(State::Connected, kObserved));
}

TEST(WidgetSnapshot, SafeServerNameTable) {
  // Whitespace is trimmed at both ends, including no-break and ideographic spaces, but a tab
  // inside refuses the name. A scheme needs the full colon and two slashes, so a:/b passes. The
  // word bearer is caught in any case when more text follows it, yet passes alone. Eighty
  // characters are accepted and 81 are not, and bytes that are not valid UTF-8 give nothing.
  const std::pair<std::optional<std::string>, std::optional<std::string>> cases[] = {
      {std::nullopt, std::nullopt},
      {"Нидерланды 1", "Нидерланды 1"},
      {"\u00a0\u3000NL\u2028", "NL"},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"vless://abc", std::nullopt},
      {"a:/b", "a:/b"},
      {"user@host", std::nullopt},
      {"a#b", std::nullopt},
      {"a?b", std::nullopt},
      {"a=b", std::nullopt},
      {"a\tb", std::nullopt},
      {"a\u00adb", std::nullopt},  // soft hyphen, Cf
      {"a\u202eb", std::nullopt},  // right-to-left override, Cf
      {"BEARER xyz", std::nullopt},
      {"my bearer token", std::nullopt},
      {"Bearer", "Bearer"},
      {std::string(80, 'x'), std::string(80, 'x')},
      {std::string(81, 'x'), std::nullopt},
      {std::string("\xff\xfe"), std::nullopt},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(safeServerName(in), out) << in.value_or("<absent>");
  }
}

// A status is shown as it is while its age is at least 0 and below 900 seconds; outside that range
// it becomes unknown in one of two forms.
TEST(WidgetSnapshotPresentation, FreshStaleFutureAndNonFinite) {
  VeskMacWidgetSnapshot s(State::Connected, kObserved, std::string("NL"), 2.0);
  EXPECT_EQ(s.presentation(kObserved), s);
  EXPECT_EQ(s.presentation(kObserved + 899), s);
  EXPECT_EQ(s.presentation(kObserved + 899.999), s);

  // At exactly 900 seconds the status is stale. This form keeps the observation time, so it
  // differs from the plain unknown record.
  auto stale = s.presentation(kObserved + 900);
  EXPECT_EQ(stale.state(), State::Unknown);
  EXPECT_EQ(stale.observedAt(), kObserved);
  EXPECT_FALSE(stale.serverName());
  EXPECT_FALSE(stale.trafficGB());
  EXPECT_TRUE(stale.hasObservation());

  // An observation one second ahead of the clock cannot be trusted, so its time is dropped as
  // well, as it is when either time is not finite.
  EXPECT_EQ(s.presentation(kObserved + -1), VeskMacWidgetSnapshot::unknown);
  EXPECT_EQ(s.presentation(Date{std::nan("")}), VeskMacWidgetSnapshot::unknown);
  EXPECT_EQ(VeskMacWidgetSnapshot(State::Connected, Date{INFINITY}).presentation(kObserved),
            VeskMacWidgetSnapshot::unknown);
  // The distant past stands for no observation, so this gives the plain unknown record instead of
  // a stale one with a time.
  EXPECT_EQ(VeskMacWidgetSnapshot(State::Connected, Date::distantPast()).presentation(kObserved),
            VeskMacWidgetSnapshot::unknown);
}

// Both directions are checked, so a state added to one mapping must be added to the other under
// the same text.
TEST(WidgetSnapshot, StateVocabulary) {
  const char* texts[] = {"unknown", "disconnected", "connecting", "connected", "disconnecting", "unavailable"};
  for (const char* t : texts) {
    auto s = parseState(t);
    ASSERT_TRUE(s) << t;
    EXPECT_EQ(stateText(*s), t);
  }
  // Matching is exact: a different case is refused instead of being folded, and empty text is not
  // read as unknown.
  EXPECT_FALSE(parseState("CONNECTED"));
  EXPECT_FALSE(parseState(""));
}

}  // namespace
}  // namespace vesk::widgets
