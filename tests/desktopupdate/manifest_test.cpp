/*
 * Pins down when a signed update manifest is accepted and when it is refused, from the text of a
 * single version up to the whole envelope. The VerifyTest cases build a manifest as JSON, edit it
 * where needed, sign its dumped text with the fixture's key and hand the envelope to Verify, which
 * answers with one platform's release or an error. Errors are compared as the "Kind: message" text
 * from outcome, so a case fixes both the class of a failure and the check that raised it. The
 * plain tests take the building blocks by themselves: version order, base64, mirror addresses and
 * the built-in key.
 */
#include <gtest/gtest.h>

#include "desktopupdate/manifest.h"
#include "desktopupdate/mirrors.h"
#include "desktopupdate/outcome.h"
#include "desktopupdate/signing.h"

namespace vesk::desktopupdate {
namespace {

using testing::manifestJSON;
using testing::outcome;
using testing::releaseFor;
using testing::TestKey;

TEST(Newer, OrdersValidVersionsNumerically) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.10.0", "1.9.9", true},   {"1.9.9", "1.10.0", false},   {"1.2.3", "1.2.3", false},
      {"2.0.0", "1.999999.999999", true}, {"0.0.1", "0.0.0", true}, {"1.2.4", "1.2.3", true},
      {"1.3.0", "1.2.999", true},  {"999999.0.0", "999998.999999.999999", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

// Newer answers false in both directions for a bad text, so a false result means "older or equal"
// only when both versions are known to be valid.
TEST(Newer, InvalidVersionsAreNeverComparable) {
  // Each bad text would compare one way or the other if it were parsed leniently.
  const char* bad[] = {"01.2.3", "1.2", "1.2.3.4", "1.2.3-beta", "1.2.1234567", "", " 1.2.3",
                       "1.2.3\n", "1.02.3", "v1.2.3", "1..3", "-1.2.3", "1.2.+3"};
  for (const char* v : bad) {
    EXPECT_FALSE(validVersion(v)) << v;
    // The lowest version, one just below 1.2.3 and the highest. If "01.2.3" were read as 1.2.3 it
    // would beat 1.2.2, and the highest would beat it in turn, so a lenient parser fails in at
    // least one direction.
    for (const char* other : {"0.0.0", "1.2.2", "999999.999999.999999"}) {
      EXPECT_FALSE(Newer(v, other)) << v << " > " << other;
      EXPECT_FALSE(Newer(other, v)) << other << " > " << v;
    }
  }
  // Six digits in a component still pass; the seven of 1.2.1234567 above do not.
  EXPECT_TRUE(validVersion("999999.0.0"));
}

// One byte sequence has exactly one accepted text. "QR==" shows why that needs a check: Q and R
// differ in the lowest bit alone, which falls in the four spare bits of the second character, so a
// lenient decoder would return 'A' for it just as for "QQ==".
TEST(Base64, OnlyTheCanonicalFormDecodes) {
  EXPECT_EQ(base64Decode("QQ=="), (Bytes{'A'}));
  EXPECT_EQ(base64Decode("QUI="), (Bytes{'A', 'B'}));
  EXPECT_EQ(base64Decode(""), Bytes{});
  for (const char* bad : {"QQ", "QQ=", "QR==", " QQ==", "QQ==\n", "Q Q=", "QQ==QQ==", "QQ=A", "Q===", "QUJD!A=="}) {
    EXPECT_FALSE(base64Decode(bad).has_value()) << bad;
  }
}

class VerifyTest : public ::testing::Test {
 protected:
  TestKey key_;
  // The signature covers the exact bytes of this dump, so a test has to finish its edits before it
  // calls sign.
  std::string sign(const nlohmann::ordered_json& manifest) { return key_.envelope(manifest.dump()); }
  // Folds the result into one string, with "accepted" for success, so that a table can state
  // passes and refusals in the same column.
  std::string verifyErr(const std::string& env, const std::string& platform = "macos") {
    auto r = Verify(env, key_.pub(), platform);
    if (r) return "accepted";
    return outcome(r.error());
  }
};

TEST_F(VerifyTest, ReturnsTheRequestedPlatformsRelease) {
  auto m = manifestJSON("1.4.0");
  // Makes the two releases differ in their digest, so a mix-up of the platforms would show in the
  // comparisons below.
  m["releases"]["windows"]["sha256"] = std::string(64, 'b');
  const auto env = sign(m);
  auto mac = Verify(env, key_.pub(), "macos");
  ASSERT_TRUE(mac) << mac.error().message();
  EXPECT_EQ(*mac, releaseFor("1.4.0", "macos"));
  EXPECT_EQ(mac->URL, "https://updates.vesk.app/win/updates/VESK-1.4.0-macOS-arm64.tar.gz");
  auto win = Verify(env, key_.pub(), "windows");
  ASSERT_TRUE(win);
  EXPECT_EQ(win->URL, "https://updates.vesk.app/win/updates/VESK-1.4.0-Windows-x64.tar.gz");
  EXPECT_EQ(win->SHA256, std::string(64, 'b'));
  // The envelope is sound here and the request is not, hence Refused instead of Integrity.
  EXPECT_EQ(verifyErr(env, "linux"), "Refused: unsupported platform");
}

TEST_F(VerifyTest, EnvelopeSizeLimitIsExact) {
  const std::string env = sign(manifestJSON());
  // The padding length below is an unsigned subtraction and would wrap to a huge number if the
  // envelope were already over the limit.
  ASSERT_LT(env.size(), kMaxEnvelope);
  // Trailing blanks keep the JSON valid and the signature intact.
  std::string atLimit = env + std::string(kMaxEnvelope - env.size(), ' ');
  EXPECT_EQ(verifyErr(atLimit), "accepted");
  EXPECT_EQ(verifyErr(atLimit + " "), "Integrity: invalid envelope");
}

// The expected texts show the order: envelope shape first, then the payload's base64, then the
// signature. Content comes last, which is why a payload of "QUJD", the three letters ABC, is
// reported for its signature and not as bad JSON.
TEST_F(VerifyTest, RefusesInTheOrderOfItsChecks) {
  const std::string good = manifestJSON().dump();
  TestKey other;
  // Decodes cleanly but signs nothing here, so the payload cases do not depend on a malformed
  // signature.
  const std::string sig = TestKey::b64(std::string(64, 'x'));
  struct Case {
    std::string name;
    // In a raw string the \n stays two characters and reaches the parser as a JSON escape. The
    // payload then holds a real line break, which the strict decoder refuses.
    std::string envelope;
    std::string want;
  } cases[] = {
      {"not json", "{", "Integrity: invalid envelope"},
      {"array", "[]", "Integrity: invalid envelope"},
      {"payload not text", R"({"payload":1,"signature":""})", "Integrity: invalid envelope"},
      {"payload unpadded", R"({"payload":"QQ","signature":")" + sig + R"("})", "Integrity: invalid payload"},
      {"payload with newline", R"({"payload":"QUJD\nREVG","signature":")" + sig + R"("})",
       "Integrity: invalid payload"},
      // An unsigned, garbage payload fails on the signature, not on its content.
      {"garbage payload", R"({"payload":"QUJD","signature":")" + sig + R"("})", "Integrity: invalid signature"},
      {"no signature", R"({"payload":")" + TestKey::b64(good) + R"("})", "Integrity: invalid signature"},
      {"short signature", R"({"payload":")" + TestKey::b64(good) + R"(","signature":"QUJD"})",
       "Integrity: invalid signature"},
      {"signature not base64", R"({"payload":")" + TestKey::b64(good) + R"(","signature":"!!!!"})",
       "Integrity: invalid signature"},
      {"another key", other.envelope(good), "Integrity: invalid signature"},
      // Re-encoded after signing: same JSON meaning, different bytes.
      {"payload re-encoded", key_.envelopeOf(manifestJSON().dump(1), good), "Integrity: invalid signature"},
  };
  for (const auto& c : cases) EXPECT_EQ(verifyErr(c.envelope), c.want) << c.name;
}

TEST_F(VerifyTest, KeyMustBe32Bytes) {
  const std::string env = sign(manifestJSON());
  // Drops the last byte, leaving 31. The envelope is properly signed, so the key's length is all
  // that can fail, and it is reported as an invalid signature.
  Bytes shortKey(key_.pub().begin(), key_.pub().end() - 1);
  auto r = Verify(env, shortKey, "macos");
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome(r.error()), "Integrity: invalid signature");
}

// Each edit is made before signing, so the signature holds and the refusal comes from the content.
// Wrong shape or JSON type gives "invalid schema", two releases under a wrong name "invalid
// platform", and bad values "invalid release". A null release counts among the last, while a
// release given as text is a schema error.
TEST_F(VerifyTest, ManifestContentRefusals) {
  using J = nlohmann::ordered_json;
  struct Case {
    std::string name;
    std::function<void(J&)> edit;
    std::string want;
  } cases[] = {
      {"schema 2", [](J& m) { m["schema"] = 2; }, "Integrity: invalid schema"},
      {"schema as text", [](J& m) { m["schema"] = "1"; }, "Integrity: invalid schema"},
      {"schema as float", [](J& m) { m["schema"] = 1.0; }, "Integrity: invalid schema"},
      {"no schema", [](J& m) { m.erase("schema"); }, "Integrity: invalid schema"},
      {"only macos", [](J& m) { m["releases"].erase("windows"); }, "Integrity: invalid schema"},
      {"third key", [](J& m) { m["releases"]["linux"] = m["releases"]["macos"]; }, "Integrity: invalid schema"},
      {"no releases", [](J& m) { m.erase("releases"); }, "Integrity: invalid schema"},
      {"release not an object", [](J& m) { m["releases"]["windows"] = "x"; }, "Integrity: invalid schema"},
      {"bytes as text", [](J& m) { m["releases"]["windows"]["bytes"] = "5"; }, "Integrity: invalid schema"},
      {"other platform key",
       [](J& m) {
         // Copies before erasing so that there are still two releases. With one left, the case
         // would stop at the schema check, as "only macos" does.
         m["releases"]["linux"] = m["releases"]["windows"];
         m["releases"].erase("windows");
       },
       "Integrity: invalid platform"},
      {"upper-case digest on windows", [](J& m) { m["releases"]["windows"]["sha256"] = std::string(64, 'A'); },
       "Integrity: invalid release"},
      {"short digest", [](J& m) { m["releases"]["windows"]["sha256"] = std::string(63, 'a'); },
       "Integrity: invalid release"},
      {"url on second mirror",
       [](J& m) {
         // The path is right and the host is one that updateMirrors itself returns, yet a manifest
         // must name the primary host.
         m["releases"]["macos"]["url"] = "https://updates-eu.vesk.app/win/updates/VESK-1.2.3-macOS-arm64.tar.gz";
       },
       "Integrity: invalid release"},
      {"url of the other platform", [](J& m) { m["releases"]["macos"]["url"] = m["releases"]["windows"]["url"]; },
       "Integrity: invalid release"},
      {"url of another version", [](J& m) { m["releases"]["windows"]["version"] = "1.2.4"; },
       "Integrity: invalid release"},
      {"bad version", [](J& m) { m["releases"]["windows"]["version"] = "1.2"; }, "Integrity: invalid release"},
      {"bytes 0", [](J& m) { m["releases"]["windows"]["bytes"] = 0; }, "Integrity: invalid release"},
      {"bytes over 300 MiB", [](J& m) { m["releases"]["windows"]["bytes"] = 314572801; }, "Integrity: invalid release"},
      {"bytes negative", [](J& m) { m["releases"]["macos"]["bytes"] = -1; }, "Integrity: invalid release"},
      {"null release", [](J& m) { m["releases"]["windows"] = nullptr; }, "Integrity: invalid release"},
      {"bytes exactly 300 MiB", [](J& m) { m["releases"]["windows"]["bytes"] = 314572800; }, "accepted"},
  };
  for (const auto& c : cases) {
    // Starts from a fresh manifest so that edits do not pile up. The size limit is inclusive: 300
    // * 1024 * 1024 = 314572800 is accepted and one byte more is refused.
    J m = manifestJSON();
    c.edit(m);
    // A fault in either release refuses every platform.
    EXPECT_EQ(verifyErr(sign(m), "macos"), c.want) << c.name;
    EXPECT_EQ(verifyErr(sign(m), "windows"), c.want) << c.name;
  }
}

TEST(UpdateMirrors, ReplacesOnlyTheHostOfQualifyingAddresses) {
  EXPECT_EQ(manifestURL(), "https://updates.vesk.app/win/updates/manifest.json");
  auto m = updateMirrors("https://updates.vesk.app/win/updates/VESK-1.2.3-macOS-arm64.tar.gz");
  // The given address comes first, followed by two alternates with the same path.
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0], "https://updates.vesk.app/win/updates/VESK-1.2.3-macOS-arm64.tar.gz");
  EXPECT_EQ(m[1], "https://updates-eu.vesk.app/win/updates/VESK-1.2.3-macOS-arm64.tar.gz");
  EXPECT_EQ(m[2], "https://vesk-mirror.net/win/updates/VESK-1.2.3-macOS-arm64.tar.gz");

  // Each address breaks one condition, such as scheme, host, port, user part, query, fragment or
  // directory. The host "updates.vesk.app.example" begins with the right name, so a bare prefix
  // comparison would let it through. A refusal is an empty list, not an error.
  for (const char* bad : {
           "http://updates.vesk.app/win/updates/manifest.json",
           "https://updates-eu.vesk.app/win/updates/manifest.json",
           "https://updates.vesk.app:8443/win/updates/manifest.json",
           "https://user@updates.vesk.app/win/updates/manifest.json",
           "https://updates.vesk.app.example/win/updates/manifest.json",
           "https://updates.vesk.app/win/updates/manifest.json?x=1",
           "https://updates.vesk.app/win/updates/manifest.json#f",
           "https://updates.vesk.app/win/other/manifest.json",
           "https://updates.vesk.app/win/updates",
           "",
       }) {
    EXPECT_TRUE(updateMirrors(bad).empty()) << bad;
  }
}

TEST(SigningKey, BuiltInKeyIs32Bytes) {
  // Base64 turns 32 bytes into eleven groups of four characters, the last one padded, which makes
  // 44.
  EXPECT_EQ(kSigningKey.size(), 44u);
  auto k = decodeKey();
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 32u);
  // Valid base64, but for three bytes, so decodeKey checks the length as well as the encoding.
  EXPECT_FALSE(decodeKey("QUJD"));
}

}  // namespace
}  // namespace vesk::desktopupdate
