// The exact configurations of representative profiles. Any drift in keys, key
// order or values shows here. After an intended change, regenerate with
// VESK_UPDATE_GOLDEN=1 and review the diff.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/config/golden_cases.h"

namespace vesk::core::testing {
namespace {

// Pretty form that keeps the key order of the bytes as written.
std::string pretty(const std::string& compact) { return nlohmann::ordered_json::parse(compact).dump(2) + "\n"; }

// Compares one built configuration with its stored file, in pretty form so that a mismatch reads
// line by line. With VESK_UPDATE_GOLDEN set, even to an empty value, it rewrites the file and
// returns without comparing.
void expectGolden(const std::string& file, const std::string& actual) {
  const std::string path = goldenDir() + "/" + file;
  if (std::getenv("VESK_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << pretty(actual);
    return;
  }
  // readFile throws when the golden file does not exist, so a new case fails until its files are
  // generated.
  std::string want = readFile(path);
  EXPECT_EQ(pretty(actual), want) << file;
  // The golden text, made compact again, is exactly what the builder wrote.
  EXPECT_EQ(nlohmann::ordered_json::parse(want).dump(), actual) << file;
}

// The Xray configuration is built first, since its summary supplies the bootstrap hosts and server
// for the adapter options. A failed ASSERT in this body ends the test, so later cases are not
// checked in that run.
TEST(Golden, XrayAndSingBoxConfigurations) {
  for (const GoldenCase& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    auto x = BuildXray(c.profile, c.socksPort, c.user, c.pass, c.dnsPort, c.domains);
    ASSERT_TRUE(x) << x.error().message();
    expectGolden(c.name + ".xray.json", x->config);
    TunOptions tun = tunFor(c, x->summary);
    auto sb = BuildSingBox(tun);
    ASSERT_TRUE(sb) << sb.error().message();
    expectGolden(c.name + ".singbox.json", *sb);
    // The measurement cases leave this flag false and need no blocker file.
    if (c.blocker) {
      auto b = BuildBlocker(tun);
      ASSERT_TRUE(b) << b.error().message();
      expectGolden(c.name + ".blocker.json", *b);
    }
  }
}

TEST(Golden, Summaries) {
  auto cases = goldenCases();
  // Finds a case by name and builds it again for its summary alone. An unknown name throws, so
  // renaming a case in goldenCases means changing it here too.
  auto summary = [&](const std::string& name) {
    for (const auto& c : cases)
      if (c.name == name) return BuildXray(c.profile, c.socksPort, c.user, c.pass, c.dnsPort, c.domains)->summary;
    throw std::runtime_error("no case " + name);
  };
  XraySummary b = summary("vless_balancer");
  EXPECT_EQ(b.Remarks, "\U0001F1F3\U0001F1F1 Amsterdam \u00b7 balanced");
  EXPECT_EQ(b.Outbounds, 4);
  EXPECT_EQ(b.Servers, 2);
  EXPECT_EQ(b.Balancers, std::vector<std::string>{"auto"});
  EXPECT_TRUE(b.Fallback);
  EXPECT_EQ(b.Rules, 3);
  EXPECT_TRUE(b.DNS);
  EXPECT_TRUE(b.Observatory);
  EXPECT_EQ(b.RemovedInbounds, (std::vector<std::string>{"api-in", "http-in"}));
  EXPECT_EQ(b.RetaggedRules, 1);
  EXPECT_EQ(b.ServerHosts, (std::vector<std::string>{"nl1.example.net", "nl2.example.net"}));
  EXPECT_EQ(b.BootstrapServer, "8.8.8.8");

  // The suffix is the zero-based position in the subscription, so this is its second profile.
  XraySummary fi = summary("multi_server_1");
  EXPECT_EQ(fi.Servers, 2);
  EXPECT_EQ(fi.ServerHosts, std::vector<std::string>{"fi.example.org"});
  EXPECT_EQ(fi.BootstrapServer, "1.0.0.1");
  XraySummary eu = summary("multi_server_2");
  EXPECT_EQ(eu.ServerHosts, std::vector<std::string>{"eu.example.org"});
  // DNS is false for this profile, yet a bootstrap server is still expected.
  EXPECT_FALSE(eu.DNS);
  EXPECT_EQ(eu.BootstrapServer, "1.1.1.1");

  auto subs = ParseSubscription(readFile(goldenDir() + "/multi_server.subscription.json"));
  ASSERT_TRUE(subs);
  EXPECT_EQ(ExpectedLocs(*subs, 0), std::vector<std::string>{"DE"});
  EXPECT_EQ(ExpectedLocs(*subs, 1), std::vector<std::string>{"FI"});
  // The third profile is expected to give two locations, although its summary names a single host.
  EXPECT_EQ(ExpectedLocs(*subs, 2), (std::vector<std::string>{"DE", "FI"}));
}

}  // namespace
}  // namespace vesk::core::testing
