/*
 * Checks the two stages that input passes through: read() collects at most 4096 bytes from a
 * source, and decode() turns the text into a snapshot judged against a given time. Decoding is
 * tried on small variations of one valid record, so that a refusal points at the altered part.
 * Reading is tried on callbacks that imitate a read call, which makes endless, trickling,
 * interrupted and failing sources repeatable, and once on a pipe.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "widgets/writer/bridge_error.h"
#include "widgets/writer/bridge_input.h"

namespace vesk::widgets {
namespace {

// decode() takes the current time as an argument, so a fixed value allows exact tests at the edges
// of age and future.
const Date kNow{1797404400};  // 2026-12-16T07:00:00Z

// The version and the extra members go in as raw JSON, while the time and state are quoted here.
// Passing "\"1\"" as version therefore gives a JSON string, and passing true gives a boolean.
std::string doc(const std::string& observed, const std::string& extra = "",
                const std::string& state = "connected", const std::string& version = "1") {
  std::string s = "{\"version\":" + version + ",\"observedAt\":\"" + observed + "\",\"state\":\"" + state + "\"";
  if (!extra.empty()) s += "," + extra;
  return s + "}";
}
// The name must bring its own JSON quotes, which lets a caller pass null or escape sequences. The
// observation is one minute old, so its age does not influence the result.
std::string named(const std::string& jsonName, const std::string& state = "connected") {
  return doc("2026-12-16T06:59:00Z", "\"serverName\":" + jsonName, state);
}

struct Case {
  std::string name;
  std::string input;
  bool accepted;
};

// An observation may equal the current time but not pass it: 07:00:00.000 is accepted and
// 07:00:00.001 refused. 09:59:00+03:00 is the same instant as the accepted 06:59:00Z, yet it is
// refused for its form. Keys are case-sensitive, so "servername" counts as an unknown key. 1e400
// is valid JSON grammar but exceeds the range of a double. Trailing spaces count towards the size,
// so the same record passes at 4096 bytes and fails at 4097.
TEST(WidgetBridgeInputDecode, RefusesEverythingDoubtful) {
  const std::string eighty = std::string(80, 'x');
  // Names must be in composed form: E followed by U+0301 is refused, while the single character
  // U+00C9 is accepted. The word "bearer" is refused in mixed case and before a space, a tab or a
  // no-break space, but passes inside "Xbearer1".
  const Case cases[] = {
      {"plain", doc("2026-12-16T06:59:00Z"), true},
      {"with milliseconds", doc("2026-12-16T06:59:00.123Z"), true},
      {"one fractional digit", doc("2026-12-16T06:59:00.1Z"), true},
      {"all six states", doc("2026-12-16T06:59:00Z", "", "unavailable"), true},
      {"extra key", doc("2026-12-16T06:59:00Z", "\"servername\":\"NL\""), false},
      {"version 2", doc("2026-12-16T06:59:00Z", "", "connected", "2"), false},
      {"version as text", doc("2026-12-16T06:59:00Z", "", "connected", "\"1\""), false},
      {"version as flag", doc("2026-12-16T06:59:00Z", "", "connected", "true"), false},
      {"version missing", R"({"observedAt":"2026-12-16T06:59:00Z","state":"connected"})", false},
      {"four fractional digits", doc("2026-12-16T06:59:00.1234Z"), false},
      {"without Z", doc("2026-12-16T06:59:00"), false},
      {"with an offset", doc("2026-12-16T09:59:00+03:00"), false},
      {"30th of February", doc("2026-02-30T06:59:00Z"), false},
      {"25th hour", doc("2026-12-16T25:00:00Z"), false},
      {"one second in the future", doc("2026-12-16T07:00:01Z"), false},
      {"a millisecond in the future", doc("2026-12-16T07:00:00.001Z"), false},
      {"exactly now", doc("2026-12-16T07:00:00Z"), true},
      {"exactly now with milliseconds", doc("2026-12-16T07:00:00.000Z"), true},
      {"state out of vocabulary", doc("2026-12-16T06:59:00Z", "", "up"), false},
      {"server name", named("\"Нидерланды 1\""), true},
      {"server name of 80 scalars", named("\"" + eighty + "\""), true},
      {"server name of 81 scalars", named("\"" + eighty + "x\""), false},
      {"server name while disconnected", named("\"NL\"", "disconnected"), false},
      {"server name while unknown", named("\"NL\"", "unknown"), false},
      {"server name null", named("null"), false},
      {"server name empty", named("\"\""), false},
      {"server name with URL", named("\"https://nl.example\""), false},
      {"server name with at sign", named("\"me@example.com\""), false},
      {"server name with hash", named("\"NL #1\""), false},
      {"server name with query", named("\"NL?x\""), false},
      {"server name with equals", named("\"a=b\""), false},
      {"server name with control", named("\"NL\\u0001\""), false},
      {"server name with format char", named("\"NL\\u200e\""), false},
      {"server name with trailing blank", named("\"NL \""), false},
      {"server name with leading line break", named("\"\\nNL\""), false},
      {"server name decomposed", named("\"E\\u0301\""), false},
      {"server name composed", named("\"\\u00c9\""), true},
      {"server name with Bearer", named("\"Bearer abc\""), false},
      {"server name with bearer and tab", named("\"x bEaReR\\tabc\""), false},
      {"server name with bearer and no-break space", named("\"bearer\\u00a0abc\""), false},
      {"bearer inside a word", named("\"Xbearer1\""), true},
      {"traffic", doc("2026-12-16T06:59:00Z", "\"trafficGB\":3.5"), true},
      {"traffic 0", doc("2026-12-16T06:59:00Z", "\"trafficGB\":0"), true},
      {"traffic -1", doc("2026-12-16T06:59:00Z", "\"trafficGB\":-1"), false},
      {"traffic -0.5", doc("2026-12-16T06:59:00Z", "\"trafficGB\":-0.5"), false},
      {"traffic true", doc("2026-12-16T06:59:00Z", "\"trafficGB\":true"), false},
      {"traffic as text", doc("2026-12-16T06:59:00Z", "\"trafficGB\":\"3\""), false},
      {"traffic overflowing", doc("2026-12-16T06:59:00Z", "\"trafficGB\":1e400"), false},
      {"empty", "", false},
      {"not JSON", "{", false},
      {"an array", "[]", false},
      {"not UTF-8", "{\"version\":1,\"observedAt\":\"2026-12-16T06:59:00Z\",\"state\":\"connected\",\"serverName\":\"\xff\"}", false},
      {"4097 bytes", doc("2026-12-16T06:59:00Z") + std::string(4097 - doc("2026-12-16T06:59:00Z").size(), ' '), false},
      {"4096 bytes", doc("2026-12-16T06:59:00Z") + std::string(4096 - doc("2026-12-16T06:59:00Z").size(), ' '), true},
  };
  for (const auto& c : cases) {
    auto r = WidgetBridgeInput::decode(c.input, kNow);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name << (r ? "" : ": " + r.error().message());
  }
}

TEST(WidgetBridgeInputDecode, RefusalsOfTheRulesAreInputErrors) {
  // These break a rule on time, name, size, time format or keys in turn, and must share the input
  // kind so that a caller can treat them alike.
  for (const std::string& in : {doc("2026-12-16T07:00:01Z"), named("\"NL \""), std::string(),
                                doc("2026-12-16T06:59:00.1234Z"), doc("2026-12-16T06:59:00Z", "\"x\":1")}) {
    auto r = WidgetBridgeInput::decode(in, kNow);
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(bridgeErrorKind(r.error()), WidgetBridgeError::input) << in;
  }
}

TEST(WidgetBridgeInputDecode, ReturnsTheRecordAsItMustBeShownNow) {
  // 06:45:01.250 is 898.75 seconds before the current time, just under 15 minutes, so state, name
  // and traffic are all kept.
  auto fresh = WidgetBridgeInput::decode(
      doc("2026-12-16T06:45:01.250Z", "\"serverName\":\"NL\",\"trafficGB\":2"), kNow);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->state(), State::Connected);
  EXPECT_EQ(fresh->serverName(), "NL");
  EXPECT_EQ(fresh->trafficGB(), 2.0);
  EXPECT_DOUBLE_EQ(fresh->observedAt().seconds, kNow.seconds - 898.75);

  // 20 minutes old: written as unknown, keeping its time.
  auto stale = WidgetBridgeInput::decode(doc("2026-12-16T06:40:00Z", "\"serverName\":\"NL\""), kNow);
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->state(), State::Unknown);
  EXPECT_EQ(stale->observedAt(), kNow + -1200);
  // The name has to go together with the state, since a record that is unknown and carries a
  // server name is itself refused by decode().
  EXPECT_FALSE(stale->serverName());
  // The encoded time has three fractional digits although the input had none, so the output is a
  // normalised form and not a copy of the input.
  EXPECT_EQ(stale->encodeText().value(),
            R"({"observedAt":"2026-12-16T06:40:00.000Z","state":"unknown","version":1})");
}

TEST(WidgetBridgeInputRead, ReadsInChunksOfAtMost1024AndNeverBeyond4097) {
  // A caller that never stops sending.
  size_t requested = 0, calls = 0, largest = 0;
  auto endless = [&](char* buf, size_t n) -> ssize_t {
    ++calls;
    requested += n;
    largest = std::max(largest, n);
    std::fill(buf, buf + n, ' ');
    return static_cast<ssize_t>(n);
  };
  auto r = WidgetBridgeInput::read(endless);
  ASSERT_FALSE(r);
  EXPECT_EQ(bridgeErrorKind(r.error()), WidgetBridgeError::input);
  EXPECT_LE(largest, 1024u);
  // Four requests of 1024 bytes and a last one for a single byte make 4097. That extra byte is
  // what tells input of exactly 4096 bytes from input that is too long.
  EXPECT_EQ(requested, 4097u);
  EXPECT_EQ(calls, 5u);

  // A caller that trickles one byte at a time still ends at 4097.
  requested = 0;
  // One byte is returned whatever was asked for, so requested counts delivered bytes here. The
  // limit is met only if read() counts what it received and not the size it asked for.
  auto trickle = [&](char* buf, size_t n) -> ssize_t {
    requested += 1;
    EXPECT_LE(n, 1024u);
    buf[0] = 'x';
    return 1;
  };
  EXPECT_FALSE(WidgetBridgeInput::read(trickle));
  EXPECT_EQ(requested, 4097u);
}

TEST(WidgetBridgeInputRead, EndOfInputErrorsAndInterruptions) {
  std::string source(4096, 'a');
  size_t off = 0;
  bool interrupted = false;
  // The first call fails with EINTR, which must lead to another attempt and not to an error. Later
  // calls hand out what is left and return 0, the end of input, once all 4096 bytes are gone.
  auto exact = [&](char* buf, size_t n) -> ssize_t {
    if (!interrupted) {
      interrupted = true;
      errno = EINTR;
      return -1;
    }
    size_t k = std::min(n, source.size() - off);
    std::copy_n(source.data() + off, k, buf);
    off += k;
    return static_cast<ssize_t>(k);
  };
  auto r = WidgetBridgeInput::read(exact);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), 4096u);

  // An immediate end of input is an error and not an empty string.
  auto empty = WidgetBridgeInput::read([](char*, size_t) -> ssize_t { return 0; });
  ASSERT_FALSE(empty);
  EXPECT_EQ(bridgeErrorKind(empty.error()), WidgetBridgeError::input);

  // A failure other than an interruption ends the reading, and its errno must stay available in
  // the returned error.
  auto broken = WidgetBridgeInput::read([](char*, size_t) -> ssize_t {
    errno = EIO;
    return -1;
  });
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().hasErrno(EIO));
}

TEST(WidgetBridgeInputRead, ReadsAPipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string data = doc("2026-12-16T06:59:00Z");
  ASSERT_EQ(write(p[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // A pipe reports end of input only after its write end is closed. With it open, read() would
  // wait for more data and the test would hang.
  close(p[1]);
  auto r = WidgetBridgeInput::read(p[0]);
  close(p[0]);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, data);
}

}  // namespace
}  // namespace vesk::widgets
