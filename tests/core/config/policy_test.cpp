/*
 * Checks helpers that bring loose lists into one fixed form: server host names, the digest of the
 * routing inputs, and two-letter location codes. One bad host refuses the whole list, while
 * cleanLocs drops what it can't use and goes on. The digest test computes one base value and then
 * varies the inputs around it, so a change in what is hashed shows up either as a lost match or as
 * an unwanted one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/policy.h"

namespace vesk::core {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(NormalizeBootstrapHosts, Rules) {
  // The first entry loses its capitals and final dot and so equals the third, which is dropped.
  // The order of first appearance stays; nothing is sorted.
  auto r = normalizeBootstrapHosts({"VPN.example.com.", " b.example ", "vpn.example.com", "a.example"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Strings{"vpn.example.com", "b.example", "a.example"}));
  EXPECT_TRUE(normalizeBootstrapHosts({})->empty());
  for (std::string bad : {"192.0.2.1", "localhost", "", "a_b.example", "[::1]"})
    EXPECT_EQ(normalizeBootstrapHosts({"ok.example", bad}).error().message(), "неверный адрес сервера") << bad;
  Strings many;
  for (int i = 0; i < 512; ++i) many.push_back("h" + std::to_string(i) + ".example");
  EXPECT_EQ(normalizeBootstrapHosts(many)->size(), 512u);
  // A repeat of the first host, yet it makes 513 entries: the limit is applied before repeats are
  // removed.
  many.push_back("h0.example");
  EXPECT_EQ(normalizeBootstrapHosts(many).error().message(), "слишком много адресов серверов");
}

TEST(FastPolicy, DigestOfTheRoutingPolicy) {
  json cfg = {{"dns", {{"servers", json::array({"8.8.8.8"})}, {"queryStrategy", "UseIPv4"}}}, {"outbounds", json::array()}};
  std::string base = fastPolicy(cfg, true, {"b.example", "a.example"}, {"/B.app", "kill:/A.app"});
  ASSERT_EQ(base.size(), 64u);
  EXPECT_EQ(base.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The SHA-256 of the canonical bytes (sorted keys, sorted lists, no white space),
  // computed with sha256sum over
  // {"apps":["/B.app","kill:/A.app"],"dns":{"queryStrategy":"UseIPv4","servers":["8.8.8.8"]},"domains":["a.example","b.example"],"kill":true}
  EXPECT_EQ(base, "b3c2b9b4a8eba9461992d378733e138e23ed115da897ae801fa9313f8750395d");

  // Order of the inputs and members outside "dns" do not matter.
  json other = cfg;
  other["outbounds"].push_back({{"protocol", "vless"}});
  EXPECT_EQ(fastPolicy(other, true, {"a.example", "b.example"}, {"kill:/A.app", "/B.app"}), base);
  // Everything that routes traffic does.
  EXPECT_NE(fastPolicy(cfg, false, {"a.example", "b.example"}, {"/B.app", "kill:/A.app"}), base);
  EXPECT_NE(fastPolicy(cfg, true, {"a.example"}, {"/B.app", "kill:/A.app"}), base);
  EXPECT_NE(fastPolicy(cfg, true, {"a.example", "b.example"}, {"/B.app"}), base);
  other = cfg;
  other["dns"]["servers"] = json::array({"1.1.1.1"});
  EXPECT_NE(fastPolicy(other, true, {"a.example", "b.example"}, {"/B.app", "kill:/A.app"}), base);
  // No "dns" member and "dns": null are the same policy.
  EXPECT_EQ(fastPolicy(json::object(), false, {}, {}), fastPolicy(json{{"dns", nullptr}}, false, {}, {}));
}

TEST(CleanLocs, TrimsUppersAndKeepsTwoLetterCodes) {
  EXPECT_EQ(cleanLocs({" ru", "de ", "RUS", "r1", "ru"}), (Strings{"RU", "DE", "RU"}));
  // The no-break space is trimmed like the tab. Inner white space is not removed, so "U S" is
  // dropped.
  EXPECT_EQ(cleanLocs({"\u00a0nl\t", "", "  ", "é1", "U S"}), Strings{"NL"});
  Strings many(40, "fr");
  EXPECT_EQ(cleanLocs(many).size(), 32u);
  Strings mixed = {"x"};
  // Odd i gives 20 good codes among 41 entries. Stopping after 32 inputs would find only 15, so
  // the result of 20 shows that the limit of 32 counts accepted codes.
  for (int i = 0; i < 40; ++i) mixed.push_back(i % 2 ? "de" : "bad");
  EXPECT_EQ(cleanLocs(mixed).size(), 20u);
}

}  // namespace
}  // namespace vesk::core
