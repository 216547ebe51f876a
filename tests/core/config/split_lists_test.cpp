/*
 * Checks the lists of programs and sites that bypass the tunnel, from user input to routing rules.
 * Normalizing validates the entries, removes repeats and keeps first-seen order, and the first bad
 * entry refuses the whole list. appRules then turns programs into process rules, and
 * appendDirectApps adds them to an existing configuration. siteCovering looks the other way and
 * tells which listed site, if there is one, would take in a given host.
 */
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

#include "core/config/split_lists.h"

namespace vesk::core {
namespace {

using nlohmann::json;
using Strings = std::vector<std::string>;

TEST(NormalizeDirectApps, Entries) {
  // Program paths are compared as given, with no trimming or change of case. The two long rows sit
  // on the length limit: a slash, 1019 letters and ".app" make 1024 bytes and pass, one letter
  // more is refused. The row with a zero byte passes its length of 25, since the string would
  // otherwise end at that byte.
  struct Case {
    std::string path;
    std::string err;  // empty: accepted
  } cases[] = {
      {"/Applications/Safari.app", ""},
      {"/Applications/My App (2).app", ""},
      {"/.app", ""},
      {"C:\\Program Files\\Game\\game.exe", ""},
      {"d:\\tools\\Tool.EXE", ""},
      {"/Applications/Safari.app/", "выберите exe или приложение macOS"},
      {"/usr/bin/curl", "выберите exe или приложение macOS"},
      {"Applications/Safari.app", "выберите exe или приложение macOS"},
      {"/Applications/Safari.APP", "выберите exe или приложение macOS"},
      {"C:/game.exe", "выберите exe или приложение macOS"},
      {"1:\\game.exe", "выберите exe или приложение macOS"},
      {"C:\\game.exe ", "выберите exe или приложение macOS"},  // no trimming
      {"", "выберите exe или приложение macOS"},
      {"/Applications/../Safari.app", "неверный путь программы"},
      {"/Applications/a..b.app", "неверный путь программы"},
      {"/Applications/Sa\nfari.app", "неверный путь программы"},
      {"/Applications/Sa\rfari.app", "неверный путь программы"},
      {std::string("/Applications/Sa\0fari.app", 25), "неверный путь программы"},
      {"/" + std::string(1019, 'a') + ".app", ""},
      {"/" + std::string(1020, 'a') + ".app", "неверный путь программы"},
  };
  for (const auto& c : cases) {
    auto r = NormalizeDirectApps({c.path});
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, Strings{c.path});
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // the call was refused.
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.err) << c.path;
    }
  }
}

TEST(NormalizeDirectApps, ListLimitsAndRepeats) {
  Strings thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("/Applications/A" + std::to_string(i) + ".app");
  auto ok30 = NormalizeDirectApps(thirty);
  ASSERT_TRUE(ok30);
  EXPECT_EQ(*ok30, thirty);
  Strings thirtyOne = thirty;
  thirtyOne.push_back("/Applications/A0.app");  // the limit counts entries, repeats included
  auto r = NormalizeDirectApps(thirtyOne);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "не больше 30 программ");
  // The second "/B.app" is dropped, but "/a.app" stays beside "/A.app": letter case makes them
  // different programs.
  EXPECT_EQ(*NormalizeDirectApps({"/B.app", "/A.app", "/B.app", "/a.app"}), (Strings{"/B.app", "/A.app", "/a.app"}));
  EXPECT_TRUE(NormalizeDirectApps({})->empty());
  // The first bad entry ends the check.
  EXPECT_EQ(NormalizeDirectApps({"/usr/bin/x", "/a/../b.app"}).error().message(), "выберите exe или приложение macOS");
}

TEST(NormalizeDirectDomains, Entries) {
  const std::string label63(63, 'a');
  // 253 bytes: four labels of 63 and the dots, minus what the last label gives up.
  const std::string site253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(site253.size(), 253u);
  // White space around the name and one final dot go before the length is measured, so 253 bytes
  // plus a dot still pass. Labels hold at most 63 bytes and can't begin or end with a hyphen. The
  // last label needs more than one character and can't be all digits, which also keeps IPv4
  // addresses out: "a.b2" passes, "a.b" and "a.123" do not.
  struct Case {
    std::string in;
    std::string want;  // empty: refused
  } cases[] = {
      {"  Example.COM.  ", "example.com"},
      {"\tsub-1.example.co\n", "sub-1.example.co"},
      {"xn--80ak6aa92e.xn--p1ai", "xn--80ak6aa92e.xn--p1ai"},
      {"a.b2", "a.b2"},
      {site253, site253},
      {site253 + ".", site253},
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'b'), ""},  // 254 bytes
      {"192.0.2.1", ""},
      {"localhost", ""},
      {label63 + "a.com", ""},
      {label63 + ".com", label63 + ".com"},
      {"-a.com", ""},
      {"a-.com", ""},
      {"a_b.com", ""},
      {"пример.рф", ""},
      {"a.123", ""},
      {"a.b", ""},
      {"a..com", ""},
      {"example.com..", ""},
      {".example.com", ""},
      {"", ""},
      {"exa mple.com", ""},
  };
  for (const auto& c : cases) {
    auto r = NormalizeDirectDomains(Strings{c.in});
    if (c.want.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), "неверный домен в исключениях");
    } else {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, Strings{c.want});
    }
  }
}

TEST(NormalizeDirectDomains, ListLimitsRepeatsAndBuiltIn) {
  Strings fifty;
  for (int i = 0; i < 50; ++i) fifty.push_back("s" + std::to_string(i) + ".example");
  EXPECT_EQ(*NormalizeDirectDomains(fifty), fifty);
  // Already in the list, but it makes 51 entries and the limit is checked on entries.
  fifty.push_back("s0.example");
  EXPECT_EQ(NormalizeDirectDomains(fifty).error().message(), "не больше 50 сайтов в исключениях");
  // Repeats are found after normalizing: three of the four spellings become "b.example", and the
  // first one sets its place.
  EXPECT_EQ(*NormalizeDirectDomains(Strings{"B.example", "b.example.", "a.example", " b.EXAMPLE"}),
            (Strings{"b.example", "a.example"}));
  // An empty list means no sites at all, unlike nullopt below, which asks for the built-in list.
  // Strings{} is spelled out because bare braces would make an empty optional.
  EXPECT_TRUE(NormalizeDirectDomains(Strings{})->empty());

  auto builtIn = NormalizeDirectDomains(std::nullopt);
  ASSERT_TRUE(builtIn);
  EXPECT_EQ(builtIn->size(), 11u);
  EXPECT_EQ(*builtIn, builtInDirectDomains());  // already normal, in the built-in order
}

TEST(SiteCovering, ASiteCoversItselfAndItsSubdomainsOnly) {
  const Strings probes = {"www.cloudflare.com", "one.one.one.one"};
  struct Case {
    Strings sites;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {builtInDirectDomains(), std::nullopt},
      {{"cloudflare.com"}, "cloudflare.com"},
      {{"www.cloudflare.com"}, "www.cloudflare.com"},
      {{"one.one"}, "one.one"},
      {{"one.one.one.one"}, "one.one.one.one"},
      {{"example.org", "one.one.one", "cloudflare.com"}, "one.one.one"},
      // Names that only end in the same letters, or lie below the host, do not.
      {{"flare.com", "ww.cloudflare.com", "a.www.cloudflare.com", "cloudflare.co", "ne.one.one"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.sites));
    EXPECT_EQ(siteCovering(c.sites, probes), c.want);
  }
}

TEST(AppRules, BundleRuleMatchesItsInnerExecutablesOnly) {
  // The name is full of characters with a meaning in regular expressions, so a missing escape
  // would change the match or break the pattern.
  const std::string bundle = "/Applications/Foo.Bar (Beta)+[x].app";
  auto rules = appRules({bundle, "C:\\Games\\game.exe"}, {{"action", "route"}, {"outbound", "direct"}});
  // A bundle holds many executables and so needs a pattern over its Contents folder, while an exe
  // is one file and is matched by its exact path.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[1], json({{"action", "route"}, {"outbound", "direct"}, {"process_path", json::array({"C:\\Games\\game.exe"})}}));
  ASSERT_EQ(rules[0]["process_path_regex"].size(), 1u);
  const std::string pattern = rules[0]["process_path_regex"][0];
  EXPECT_EQ(pattern, "^/Applications/Foo\\.Bar \\(Beta\\)\\+\\[x\\]\\.app/Contents/.*$");
  EXPECT_EQ(rules[0]["action"], "route");
  // RE2 follows the same syntax as the regular expressions of Go, the language of sing-box, so a
  // pattern it accepts should load there as well.
  RE2 re(pattern);
  ASSERT_TRUE(re.ok()) << re.error();
  struct Case {
    std::string path;
    bool match;
  } cases[] = {
      {bundle + "/Contents/MacOS/Foo", true},
      {bundle + "/Contents/Frameworks/Helper.app/Contents/MacOS/Helper", true},
      {"/Applications/FooXBar (Beta)+[x].app/Contents/MacOS/Foo", false},  // the dot is literal
      {bundle + "/Resources/x", false},
      {"/Users/me" + bundle + "/Contents/MacOS/Foo", false},
  };
  // PartialMatch may match anywhere in the text, so the pattern's own "^" has to refuse the bundle
  // below "/Users/me".
  for (const auto& c : cases) EXPECT_EQ(RE2::PartialMatch(c.path, re), c.match) << c.path;
}

TEST(AppendDirectApps, AppendsAfterExistingRules) {
  json cfg = {{"route", {{"rules", json::array({{{"port", 53}, {"action", "hijack-dns"}}})}}}};
  // The repeated program adds one rule, after the DNS rule that was there.
  ASSERT_TRUE(appendDirectApps(cfg, {"/Applications/A.app", "/Applications/A.app"}));
  ASSERT_EQ(cfg["route"]["rules"].size(), 2u);
  EXPECT_EQ(cfg["route"]["rules"][1]["outbound"], "direct");
  json untouched = cfg;
  ASSERT_TRUE(appendDirectApps(cfg, {}));
  EXPECT_EQ(cfg, untouched);
  // The list is checked before the configuration is touched, so a refusal leaves no half-added
  // rules behind.
  auto bad = appendDirectApps(cfg, {"/bin/ls"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "выберите exe или приложение macOS");
  EXPECT_EQ(cfg, untouched);
}

}  // namespace
}  // namespace vesk::core
