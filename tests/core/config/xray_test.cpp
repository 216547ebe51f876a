/*
 * Checks the path from a subscription body to the finished Xray configuration. ParseSubscription
 * splits the body into profiles, and BuildXray checks one of them and rebuilds it around local
 * inbounds, extra outbounds and rules, with a summary beside the text. Refusals come in a fixed
 * order: site list, then the profile's type, then forbidden keys, then the lack of a server. Tests
 * mostly start from minimalProfile, add the part under test, and read the output back as JSON. The
 * smaller helpers that BuildXray's results rest on are tested directly too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/config/profiles.h"
#include "core/config/split_lists.h"
#include "core/config/xray.h"

namespace vesk::core {
namespace {

using testing::minimalProfile;
using testing::vlessOutbound;

// A list that is present but empty: no site goes out directly. std::nullopt would bring in the
// built-in list and add an outbound and a rule to the output.
const DomainList kNoSites = std::vector<std::string>{};

// Fixes the account, SOCKS port 1080 and DNS port 5353, which the expected inbounds below repeat.
// Change them together.
Result<XrayBuild> build(const json& profile, const DomainList& sites = kNoSites) {
  return BuildXray(profile, 1080, "vesk", "0123456789abcdef0123456789abcdef", 5353, sites);
}

// Reads the configuration without a check, so the result must hold a value; most tests assert that
// first.
json parsed(const Result<XrayBuild>& r) { return json::parse(r->config); }

// ---------------------------------------------------------------- subscription

TEST(ParseSubscription, FormsOfBody) {
  // A lone object is one profile, and null is an empty list. In a list, entries must be objects or
  // null, and a single wrong one refuses the whole body, as does text after the JSON.
  struct Case {
    std::string body;
    int profiles;  // -1: refused as not Xray JSON
  } cases[] = {
      {"null", 0},
      {"[]", 0},
      {R"([{"remarks":"a"},{"remarks":"b"}])", 2},
      {R"({"remarks":"a","outbounds":[]})", 1},
      {"  [ {} ]\n", 1},
      {"[{}, null]", 2},  // a null entry is an absent profile; BuildXray refuses it
      {"[1]", -1},
      {R"([{}, "x"])", -1},
      {"\"text\"", -1},
      {"42", -1},
      {"[{}] trailing", -1},
      {"{", -1},
      {"not json", -1},
      {"\xff\xfe", -1},
  };
  for (const auto& c : cases) {
    auto r = ParseSubscription(c.body);
    if (c.profiles < 0) {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), "ответ подписки не является Xray JSON") << c.body;
    } else {
      ASSERT_TRUE(r) << c.body << ": " << r.error().message();
      EXPECT_EQ(static_cast<int>(r->size()), c.profiles) << c.body;
    }
  }
}

TEST(ParseSubscription, BodySizeLimits) {
  auto empty = ParseSubscription("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "пустой или слишком большой ответ подписки (0 байт)");

  // One byte over the limit of 33554432. The body is all spaces, so the size error also shows that
  // length is checked before parsing, which would have called it no JSON.
  std::string big(kMaxSubscriptionBytes + 1, ' ');
  auto tooBig = ParseSubscription(big);
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "пустой или слишком большой ответ подписки (33554433 байт)");

  // Exactly at the limit the body is read (white space around one profile).
  std::string atLimit(kMaxSubscriptionBytes, ' ');
  atLimit.replace(0, 2, "{}");
  auto r = ParseSubscription(atLimit);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->size(), 1u);
}

// A profile nested far beyond the limit is read without recursion and is then
// refused by the depth limit, exactly like a profile one level too deep.
TEST(ParseSubscription, DeepNestingIsRefusedByTheDepthLimitNotTheStack) {
  // Two lists, for example, give "stats":[[]]. The outbound is a valid server, so depth is left as
  // the one reason to refuse the profile.
  auto nested = [](int lists) {
    std::string body = R"([{"outbounds":[{"protocol":"vless","settings":{"address":"a.example"}}],"stats":)";
    body += std::string(lists, '[') + std::string(lists, ']') + "}]";
    return body;
  };
  // "stats" is depth 1 below the profile; its innermost list is depth `lists`.
  for (int lists : {64, 65, 66, 1'000'000}) {
    // Parsing sets no depth limit of its own: even a million levels must come through here, and
    // the refusal is left to build.
    auto subs = ParseSubscription(nested(lists));
    ASSERT_TRUE(subs) << lists;
    ASSERT_EQ(subs->size(), 1u);
    auto r = build((*subs)[0]);
    if (lists <= 64) {
      EXPECT_TRUE(r) << lists << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << lists;
      EXPECT_EQ(r.error().message(),
                "в конфиге есть поля, которые клиенту запрещено исполнять: слишком сложная структура");
      EXPECT_TRUE(r.error().is(kErrForbiddenTag));
    }
  }
}

TEST(ExpectedLocs, FlagsAndSets) {
  auto profiles = [](std::vector<std::string> remarks) {
    std::vector<json> out;
    for (auto& r : remarks) out.push_back(json{{"remarks", r}});
    return out;
  };
  // A flag is a pair of regional indicator symbols, one for each letter of the code: kDe is the
  // symbols for D and E.
  const std::string kDe = "\U0001F1E9\U0001F1EA", kEu = "\U0001F1EA\U0001F1FA", kNl = "\U0001F1F3\U0001F1F1",
                    kUn = "\U0001F1FA\U0001F1F3", kFr = "\U0001F1EB\U0001F1F7";
  // A country flag on the chosen profile settles the answer alone. With EU, UN or no code, the
  // codes of the other profiles are gathered in list order: the UN row gives FR before DE,
  // unsorted.
  struct Case {
    std::vector<std::string> remarks;
    size_t index;
    std::vector<std::string> want;
  } cases[] = {
      {{kDe + " Frankfurt"}, 0, {"DE"}},
      {{"Server " + kDe}, 0, {"DE"}},               // text before the flag is skipped
      {{kEu, kNl, kNl}, 0, {"NL"}},                 // a set stands for the others, repeats once
      {{kUn, kFr, kEu, kDe, ""}, 0, {"FR", "DE"}},  // others' EU and empty codes are skipped
      {{"\U0001F1E9 x", kFr}, 0, {"FR"}},           // a lone symbol gives no code
      {{"\U0001F1E9", kFr}, 0, {"FR"}},             // so does the end of the text
      {{"plain", "also plain"}, 0, {}},
      {{kFr, kDe}, 1, {"DE"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExpectedLocs(profiles(c.remarks), c.index), c.want);
  // A name that is not a string counts as having no flag, so the other profile supplies the code.
  EXPECT_EQ(ExpectedLocs({json{{"remarks", 5}}, json{{"remarks", kDe}}}, 0), std::vector<std::string>{"DE"});
  // An index past the end gives an empty result, not an out-of-range read.
  EXPECT_TRUE(ExpectedLocs({}, 3).empty());
}

// --------------------------------------------------------------- profile checks

TEST(BuildXray, PlaceholderProfilesAreTheStubError) {
  auto withOutbounds = [](json outbounds) { return json{{"outbounds", std::move(outbounds)}}; };
  // All of these lead to the same tagged error, whether the address is a placeholder, is blank
  // after trimming, or can't be found because the shape is wrong. A freedom outbound has an
  // address here, but it is no proxy. The whole 127.x.x.x range counts as loopback, hence
  // 127.8.8.8.
  const json cases[] = {
      withOutbounds(json::array({{{"protocol", "freedom"}, {"settings", {{"address", "1.2.3.4"}}}},
                                 {{"protocol", "blackhole"}}})),
      withOutbounds(json::array({vlessOutbound("127.0.0.1")})),
      withOutbounds(json::array({vlessOutbound("127.8.8.8")})),
      withOutbounds(json::array({vlessOutbound("0.0.0.0")})),
      withOutbounds(json::array({vlessOutbound("localhost")})),
      withOutbounds(json::array({vlessOutbound("")})),
      withOutbounds(json::array({vlessOutbound("   ")})),
      withOutbounds(json::array({{{"protocol", "vless"}}})),
      withOutbounds(json::array({"vless"})),
      withOutbounds(json::object()),
      json{{"remarks", "no outbounds"}},
  };
  for (const auto& p : cases) {
    auto r = build(p);
    ASSERT_FALSE(r) << p.dump();
    EXPECT_EQ(r.error().message(), "в конфиге нет ни одного прокси-сервера (служебная заглушка подписки)");
    EXPECT_TRUE(r.error().is(kErrNoProxyTag)) << p.dump();
  }
}

TEST(BuildXray, WhatCountsAsAProxyServer) {
  struct Case {
    json outbound;
    int servers;
  } cases[] = {
      {vlessOutbound("vpn.example.com", "p", "VLESS"), 1},  // protocol case is ignored
      {vlessOutbound("::1"), 1},                             // only IPv4 loopback is a placeholder
      {vlessOutbound("LOCALHOST"), 1},                       // "localhost" is matched exactly
      {vlessOutbound(" 203.0.113.7 "), 1},
      {{{"protocol", "wireguard"}, {"settings", {{"peers", json::array({{{"endpoint", "[2001:db8::1]:51820"}}})}}}}, 1},
      {{{"protocol", "wireguard"}, {"settings", {{"peers", json::array({{{"endpoint", "127.0.0.1:51820"}}})}}}}, 0},
      {{{"protocol", "wireguard"}, {"settings", {{"peers", json::array({{{"endpoint", "no-port"}}})}}}}, 0},
      {{{"protocol", "shadowsocks"}, {"settings", {{"servers", json::array({{{"address", "ss.example"}}})}}}}, 1},
      {{{"protocol", "hysteria2"}, {"settings", {{"address", "hy.example"}}}}, 1},
      {{{"protocol", "freedom"}, {"settings", {{"address", "real.example"}}}}, 0},
  };
  // The count and the build must agree: a profile with no counted server is refused, and one
  // server is enough.
  for (const auto& c : cases) {
    json profile = {{"outbounds", json::array({c.outbound})}};
    EXPECT_EQ(countProxies(profile).servers, c.servers) << c.outbound.dump();
    EXPECT_EQ(static_cast<bool>(build(profile)), c.servers > 0) << c.outbound.dump();
  }
}

TEST(BuildXray, ForbiddenKeysAnywhereInAnyCase) {
  // The whole key has to match, ignoring case, so "keyfiles" and "key_file" pass. The path in the
  // error starts at "$", gives list positions in brackets and keeps the spelling used in the
  // profile.
  struct Case {
    json profile;
    std::string path;  // empty: accepted
  } cases[] = {
      {{{"inbounds", json::array({{{"settings", {{"KeyFile", "/etc/x"}}}}})}}, "$.inbounds[0].settings.KeyFile"},
      {{{"outbounds", json::array({{{"streamSettings", {{"tlsSettings", {{"certificates",
            json::array({{{"certificateFile", "/x"}}})}}}}}}})}},
       "$.outbounds[0].streamSettings.tlsSettings.certificates[0].certificateFile"},
      {{{"api", {{"MASTERKEYLOG", "/tmp/k"}}}}, "$.api.MASTERKEYLOG"},
      {{{"x", {{"CertificatePath", ""}}}}, "$.x.CertificatePath"},
      // The Kelvin sign folds to 'k' (Unicode simple case folding).
      {{{"x", {{"\u212Aeyfile", 1}}}}, "$.x.\u212Aeyfile"},
      // A ligature folds to "fi" only under full folding: not the same key.
      {{{"x", {{"key\uFB01le", 1}}}}, ""},
      {{{"x", {{"keyfiles", 1}}}}, ""},
      {{{"x", {{"key_file", 1}}}}, ""},
      {{{"x", "keyfile"}}, ""},  // values are not keys
  };
  for (const auto& c : cases) {
    json p = c.profile;
    p["outbounds"] = p.contains("outbounds") ? p["outbounds"] : json::array();
    // The valid server goes last, so outbounds[0] in the expected path still means the case's own
    // entry. It also keeps the missing-server error out of the accepted rows.
    p["outbounds"].push_back(vlessOutbound("vpn.example.com"));
    auto r = build(p);
    if (c.path.empty()) {
      EXPECT_TRUE(r) << p.dump() << ": " << r.error().message();
      continue;
    }
    ASSERT_FALSE(r) << p.dump();
    EXPECT_EQ(r.error().message(), "в конфиге есть поля, которые клиенту запрещено исполнять: " + c.path);
    EXPECT_TRUE(r.error().is(kErrForbiddenTag));
  }
}

TEST(WalkConfig, DepthAndValueLimits) {
  // Depth 1 is an empty list, and every turn of the loop wraps one more around it: depth 3 gives
  // [[[]]].
  auto nestedLists = [](int depth) {
    json v = json::array();
    for (int i = 1; i < depth; ++i) v = json::array({std::move(v)});
    return v;
  };
  // walkConfig starts at depth 0 for the profile; a list as "x" is depth 1.
  for (int depth : {64, 65}) {
    json p = {{"x", nestedLists(depth)}};
    // walkConfig adds to the counter it is given, so each run needs one that starts at zero.
    int counter = 0;
    auto st = walkConfig(p, "$", 0, counter);
    EXPECT_EQ(static_cast<bool>(st), depth <= 64) << depth;
  }
  // Values: every object, list and scalar counts, the profile itself included.
  json base = minimalProfile();
  int used = 0;
  ASSERT_TRUE(walkConfig(base, "$", 0, used));
  for (int extra : {0, 1}) {
    json p = base;
    // "stats" itself plus its elements.
    p["stats"] = json::array();
    // The base takes used values and the "stats" list one, so this many numbers bring the total to
    // kMaxProfileValues + extra. With extra 0 the profile is exactly at the limit and passes; one
    // more value is refused.
    for (int i = 0; i < kMaxProfileValues - used - 1 + extra; ++i) p["stats"].push_back(i);
    int counter = 0;
    auto st = walkConfig(p, "$", 0, counter);
    EXPECT_EQ(static_cast<bool>(st), extra == 0) << counter;
    auto r = build(p);
    ASSERT_EQ(static_cast<bool>(r), extra == 0);
    if (!r) {
      EXPECT_EQ(r.error().message(),
                "в конфиге есть поля, которые клиенту запрещено исполнять: слишком сложная структура");
    }
  }
}

TEST(BuildXray, OutboundLimit) {
  // The limit applies to the profile's own outbounds, so 256 pass although the output then holds
  // 257.
  for (int n : {256, 257}) {
    json p = {{"outbounds", json::array()}};
    for (int i = 0; i < n; ++i) p["outbounds"].push_back(vlessOutbound("s" + std::to_string(i) + ".example", "p" + std::to_string(i)));
    auto r = build(p);
    if (n == 256) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->summary.Outbounds, 256);
      EXPECT_EQ(r->summary.Servers, 256);
      EXPECT_EQ(parsed(r)["outbounds"].size(), 257u);  // plus the DNS outbound
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "слишком много исходящих: 257");
    }
  }
}

TEST(BuildXray, LocalPortsAndAccountRequired) {
  json p = minimalProfile();
  // A zero or negative port and an empty user or password share one error. The other values in a
  // row are valid, so a single fault decides it.
  struct Case {
    int socks, dns;
    std::string user, pass;
  } cases[] = {{0, 2, "u", "p"}, {1, 0, "u", "p"}, {-5, 2, "u", "p"}, {1, 2, "", "p"}, {1, 2, "u", ""}};
  for (const auto& c : cases) {
    auto r = BuildXray(p, c.socks, c.user, c.pass, c.dns, kNoSites);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "не заданы локальные порты или ключ SOCKS");
  }
  EXPECT_TRUE(BuildXray(p, 1, "u", "p", 2, kNoSites));
}

TEST(BuildXray, ReservedTags) {
  // Tags starting with "vesk-" in exactly this case are kept for the entries BuildXray adds, such
  // as "vesk-dns-out". A profile with the same tag could catch or divert their traffic. The prefix
  // alone is refused too, while "vesk" without the hyphen passes.
  struct Case {
    std::string inboundTag, outboundTag, refused;
  } cases[] = {
      {"vesk-", "", "vesk-"},
      {"", "vesk-proxy", "vesk-proxy"},
      {"vesk-in", "vesk-out", "vesk-in"},  // inbounds are checked first
      {"vesk", "VESK-proxy", ""},
      {"Vesk-in", "veskproxy", ""},
  };
  for (const auto& c : cases) {
    json p = minimalProfile();
    if (!c.inboundTag.empty()) p["inbounds"] = json::array({{{"protocol", "http"}, {"tag", c.inboundTag}}});
    if (!c.outboundTag.empty()) p["outbounds"].push_back({{"protocol", "freedom"}, {"tag", c.outboundTag}});
    auto r = build(p);
    if (c.refused.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "серверный конфиг использует служебный тег \"" + c.refused + "\"");
    }
  }
}

TEST(BuildXray, RefusalOrder) {
  json p = minimalProfile();
  // The forbidden key gives the profile a fault of its own, so the site error below shows which
  // check runs first.
  p["x"] = {{"keyFile", 1}};
  // A bad site list is reported before anything about the profile.
  auto r = build(p, std::vector<std::string>{"not a domain"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "неверный домен в исключениях");
  auto none = build(json());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "конфиг не является JSON-объектом");
  EXPECT_EQ(build(json::array({minimalProfile()})).error().message(), "конфиг не является JSON-объектом");
  // The forbidden key comes before the missing-proxy check.
  json stub = {{"outbounds", json::array()}, {"y", {{"keyfile", 1}}}};
  EXPECT_TRUE(build(stub).error().is(kErrForbiddenTag));
}

// ------------------------------------------------------------------ the output

TEST(BuildXray, InboundRetagging) {
  json p = minimalProfile();
  p["inbounds"] = json::array({{{"protocol", "socks"}, {"tag", "A"}, {"port", 10808}},
                               {{"protocol", "http"}, {"tag", "B"}, {"port", 10809}}});
  // The first rule names both inbounds. B is removed and its name becomes A, and the resulting
  // repeat of A is dropped, which leaves ["A"]. The second rule needs no change, so one rule
  // counts as retagged. The text entry is not a rule but is counted and passed on.
  p["routing"] = {{"rules", json::array({{{"type", "field"}, {"inboundTag", json::array({"B", "A"})}, {"outboundTag", "proxy"}},
                                         {{"type", "field"}, {"inboundTag", json::array({"A"})}, {"outboundTag", "proxy"}},
                                         "not a rule"})}};
  auto r = build(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary.RemovedInbounds, std::vector<std::string>{"B"});
  EXPECT_EQ(r->summary.RetaggedRules, 1);
  EXPECT_EQ(r->summary.Rules, 3);
  json cfg = parsed(r);
  ASSERT_EQ(cfg["inbounds"].size(), 2u);
  EXPECT_EQ(cfg["inbounds"][0]["tag"], "A");
  // The kept inbound takes only its tag from the profile here; the port is the local one, not
  // 10808.
  EXPECT_EQ(cfg["inbounds"][0]["port"], 1080);
  const json& rules = cfg["routing"]["rules"];
  ASSERT_EQ(rules.size(), 4u);
  // Indexes are one higher than in the profile, because the DNS rule is put in front.
  EXPECT_EQ(rules[1]["inboundTag"], json::array({"A"}));
  EXPECT_EQ(rules[2]["inboundTag"], json::array({"A"}));
  EXPECT_EQ(rules[3], "not a rule");
}

TEST(BuildXray, OnlyAnExactSocksInboundLendsItsTag) {
  json p = minimalProfile();
  // The third entry is the first whose protocol is exactly "socks". It has no tag, so the name
  // falls back to "socks"; the tagged entry after it is not tried. Sniffing is not taken from the
  // upper-case entry either and gets the default.
  p["inbounds"] = json::array({{{"protocol", "SOCKS"}, {"tag", "S"}, {"sniffing", {{"enabled", false}}}},
                               {{"protocol", "dokodemo-door"}, {"tag", "D"}},
                               {{"protocol", "socks"}},
                               {{"protocol", "socks"}, {"tag", "second"}}});
  p["routing"] = {{"rules", json::array({{{"inboundTag", json::array({"S", 7, "other", "D"})}, {"outboundTag", "proxy"}}})}};
  auto r = build(p);
  ASSERT_TRUE(r) << r.error().message();
  json cfg = parsed(r);
  EXPECT_EQ(cfg["inbounds"][0]["tag"], "socks");
  EXPECT_EQ(cfg["inbounds"][0]["sniffing"],
            json({{"enabled", true}, {"routeOnly", false}, {"destOverride", json::array({"http", "tls", "quic"})}}));
  EXPECT_EQ(r->summary.RemovedInbounds, (std::vector<std::string>{"D", "S", "second"}));
  // S becomes "socks", the number 7 becomes an empty string, and the unknown "other" stays. D
  // would also become "socks" and is dropped as a repeat.
  EXPECT_EQ(cfg["routing"]["rules"][1]["inboundTag"], json::array({"socks", "", "other"}));
}

TEST(BuildXray, DirectSitesAndSniffing) {
  json p = minimalProfile();
  // Site rules need a host name, and for a connection made by address only sniffing can supply it.
  // So it is forced on and must include tls. The text "http" is not a list and gives way to
  // ["tls"], while the unrelated metadataOnly is kept.
  p["inbounds"] = json::array({{{"protocol", "socks"}, {"tag", "in"}, {"sniffing", {{"enabled", false}, {"destOverride", "http"}, {"metadataOnly", true}}}}});
  auto r = build(p, std::vector<std::string>{"Example.COM.", " shop.example.org "});
  ASSERT_TRUE(r) << r.error().message();
  json cfg = parsed(r);
  EXPECT_EQ(cfg["inbounds"][0]["sniffing"],
            json({{"enabled", true}, {"routeOnly", false}, {"destOverride", json::array({"tls"})}, {"metadataOnly", true}}));
  const json& outbounds = cfg["outbounds"];
  ASSERT_EQ(outbounds.size(), 3u);
  // The added outbounds follow the profile's own, since Xray sends traffic that no rule matches to
  // the first outbound. In front, this one would send that traffic past the proxy.
  EXPECT_EQ(outbounds[1], json({{"tag", "vesk-direct-sites"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}}));
  EXPECT_EQ(outbounds[2], json({{"tag", "vesk-dns-out"}, {"protocol", "dns"}}));
  const json& rules = cfg["routing"]["rules"];
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0], json({{"type", "field"}, {"inboundTag", json::array({"vesk-dns-in"})}, {"outboundTag", "vesk-dns-out"}}));
  // The rule is limited to the local SOCKS inbound, and "domain:" makes Xray match the site
  // together with its subdomains.
  EXPECT_EQ(rules[1], json({{"type", "field"},
                            {"inboundTag", json::array({"in"})},
                            {"domain", json::array({"domain:example.com", "domain:shop.example.org"})},
                            {"outboundTag", "vesk-direct-sites"}}));

  // A sniffing value that already names tls keeps its list; a null one is replaced.
  p["inbounds"][0]["sniffing"] = {{"destOverride", json::array({"tls", "http"})}};
  EXPECT_EQ(parsed(build(p, std::vector<std::string>{"a.example"}))["inbounds"][0]["sniffing"]["destOverride"],
            json::array({"tls", "http"}));
  p["inbounds"][0]["sniffing"] = nullptr;
  EXPECT_EQ(parsed(build(p, std::vector<std::string>{"a.example"}))["inbounds"][0]["sniffing"],
            json({{"enabled", true}, {"routeOnly", false}, {"destOverride", json::array({"tls"})}}));
  // Without sites the profile's sniffing is passed on untouched.
  EXPECT_EQ(parsed(build(p))["inbounds"][0]["sniffing"], nullptr);
}

TEST(BuildXray, WithoutSitesNoDirectOutboundOrRule) {
  auto r = build(minimalProfile());
  ASSERT_TRUE(r);
  json cfg = parsed(r);
  ASSERT_EQ(cfg["outbounds"].size(), 2u);
  EXPECT_EQ(cfg["outbounds"][1]["tag"], "vesk-dns-out");
  ASSERT_EQ(cfg["routing"]["rules"].size(), 1u);
  EXPECT_EQ(cfg["routing"]["rules"][0]["outboundTag"], "vesk-dns-out");
  // Searches the whole text, so a leftover rule naming the absent outbound would be found as well.
  EXPECT_EQ(r->config.find("vesk-direct-sites"), std::string::npos);
}

TEST(BuildXray, AbsentSiteListMeansTheBuiltInList) {
  auto r = build(minimalProfile(), std::nullopt);
  ASSERT_TRUE(r);
  const json cfg = parsed(r);
  // Index 1, because the DNS rule holds index 0. The domains keep the order of the built-in list.
  const json& domains = cfg["routing"]["rules"][1]["domain"];
  ASSERT_EQ(domains.size(), builtInDirectDomains().size());
  for (size_t i = 0; i < domains.size(); ++i) EXPECT_EQ(domains[i], "domain:" + builtInDirectDomains()[i]);
}

TEST(BuildXray, KeepsTrustedSectionsAndFixesTheRest) {
  json p = minimalProfile();
  p["dns"] = {{"servers", json::array({"8.8.8.8"})}};
  p["policy"] = {{"levels", {{"0", {{"handshake", 4}}}}}};
  p["observatory"] = {{"subjectSelector", json::array({"proxy"})}};
  p["fakedns"] = json::array();
  p["stats"] = json::object();
  p["api"] = {{"tag", "api"}};
  // Both values differ from the expected ones, which shows that the log section is replaced and
  // not merged: no access log is written to a path chosen by the profile.
  p["log"] = {{"loglevel", "debug"}, {"access", "/tmp/access.log"}};
  p["transport"] = json::object();
  // The balancer without a tag is left out of the summary's names, but its fallbackTag still sets
  // Fallback. The empty fallbackTag of b2 would not.
  p["routing"] = {{"domainStrategy", "IPIfNonMatch"},
                  {"balancers", json::array({{{"tag", "b1"}, {"selector", json::array({"p"})}},
                                             {{"tag", ""}, {"fallbackTag", "direct"}}, {{"tag", "b2"}, {"fallbackTag", ""}}})}};
  const json before = p;
  auto r = build(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(p, before);  // the caller's profile is never changed
  json cfg = parsed(r);
  std::vector<std::string> keys;
  // nlohmann::json walks keys in sorted order whatever the text holds, so this shows which
  // sections remain, not their order. "api" and "transport" are gone.
  for (auto& [k, v] : cfg.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dns", "fakedns", "inbounds", "log", "observatory", "outbounds", "policy",
                                            "routing", "stats"}));
  EXPECT_EQ(cfg["log"], json({{"loglevel", "warning"}, {"access", "none"}, {"dnsLog", false}}));
  EXPECT_EQ(cfg["policy"], p["policy"]);
  EXPECT_EQ(cfg["routing"]["domainStrategy"], "IPIfNonMatch");
  EXPECT_EQ(cfg["routing"]["balancers"], p["routing"]["balancers"]);
  EXPECT_EQ(cfg["inbounds"][1], json({{"tag", "vesk-dns-in"}, {"protocol", "dokodemo-door"}, {"listen", "127.0.0.1"}, {"port", 5353},
                                      {"settings", {{"address", "1.1.1.1"}, {"port", 53}, {"network", "tcp,udp"}}}}));
  EXPECT_EQ(cfg["inbounds"][0]["settings"],
            json({{"auth", "password"}, {"udp", true}, {"ip", "127.0.0.1"},
                  {"accounts", json::array({{{"user", "vesk"}, {"pass", "0123456789abcdef0123456789abcdef"}}})}}));
  const XraySummary& s = r->summary;
  EXPECT_EQ(s.Remarks, "test");
  EXPECT_EQ(s.Balancers, (std::vector<std::string>{"b1", "b2"}));
  EXPECT_TRUE(s.Fallback);
  EXPECT_TRUE(s.DNS);
  EXPECT_TRUE(s.Observatory);
  EXPECT_EQ(s.BootstrapServer, "8.8.8.8");
  // The count covers the profile's own rules. The DNS rule added to the output is not part of it.
  EXPECT_EQ(s.Rules, 0);
}

TEST(BuildXray, ObjectKeysInByteOrderAtEveryLevel) {
  json p = minimalProfile();
  // In bytes, capitals come before small letters and "é" after all of ASCII, so an order by
  // alphabet would give a different text.
  p["stats"] = {{"zeta", 1}, {"Alpha", {{"b", 1}, {"B", 2}, {"\u00e9", 3}, {"a", 4}}}};
  auto r = build(p, std::nullopt);
  ASSERT_TRUE(r);
  using Ordered = nlohmann::ordered_json;
  // A std::function, because a lambda that calls itself needs a name it can capture. It takes
  // ordered_json, which keeps the keys as the text has them; plain json would sort them while
  // parsing and hide a mistake.
  std::function<void(const Ordered&)> check = [&](const Ordered& v) {
    if (v.is_object()) {
      std::string prev;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        // The first key has nothing before it to compare with. After that the order is strict, so
        // a repeated key would fail too.
        if (!first) {
          EXPECT_LT(prev, it.key()) << "keys out of order in " << v.dump();
        }
        prev = it.key();
        first = false;
        check(it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) check(e);
    }
  };
  check(Ordered::parse(r->config));
  EXPECT_NE(r->config.find(R"("Alpha":{"B":2,"a":4,"b":1,"é":3})"), std::string::npos) << r->config;
}

TEST(BuildXray, ServerHosts) {
  json p = {{"outbounds",
             json::array({vlessOutbound("VPN.Example.com"), vlessOutbound("203.0.113.9"), vlessOutbound("vpn.example.com"),
                          {{"protocol", "wireguard"}, {"settings", {{"peers", json::array({{{"endpoint", "WG.example.net:51820"}},
                                                                                             {{"endpoint", "[2001:db8::5]:1"}}})}}}},
                          {{"protocol", "freedom"}, {"settings", {{"address", " direct.example "}}}},
                          {{"protocol", "trojan"}, {"settings", {{"servers", json::array({{{"address", "::ffff:1.2.3.4"}}})}}}}})}};
  auto r = build(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->summary.ServerHosts, (std::vector<std::string>{"direct.example", "vpn.example.com", "wg.example.net"}));
  EXPECT_EQ(r->summary.Servers, 5);
}

TEST(PickBootstrap, Choices) {
  struct Case {
    json dns;
    std::string want;
  } cases[] = {
      {{{"servers", json::array({"https://1.1.1.1/dns-query", "9.9.9.9"})}}, "9.9.9.9"},
      {{{"servers", json::array({"2001:4860:4860::8888", "dns.google", {{"address", "8.8.4.4"}, {"domains", json::array({"geosite:x"})}}})}}, "1.1.1.1"},
      {{{"servers", json::array({{{"address", "8.8.4.4"}, {"domains", json::array()}}})}}, "8.8.4.4"},
      {{{"servers", json::array({{{"address", "8.8.4.4"}, {"domains", "x"}}})}}, "8.8.4.4"},
      {{{"servers", json::array({{{"address", "tcp://8.8.8.8"}}, "::ffff:9.9.9.9"})}}, "9.9.9.9"},
      {{{"servers", json::array({"08.8.8.8", "localhost"})}}, "1.1.1.1"},
      {{{"servers", "8.8.8.8"}}, "1.1.1.1"},
      {json(), "1.1.1.1"},
      {json::array({"8.8.8.8"}), "1.1.1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(pickBootstrap(c.dns), c.want) << c.dns.dump();
}

TEST(BuildXray, SizeLimitIsInclusive) {
  json p = minimalProfile();
  p["stats"] = {{"pad", ""}};
  auto base = build(p);
  ASSERT_TRUE(base);
  // The base already contains the empty "pad" member, and an "x" needs no escaping, so each one
  // adds exactly one byte and the text ends on the limit of 2097152.
  size_t pad = kMaxXrayConfigBytes - base->config.size();
  p["stats"]["pad"] = std::string(pad, 'x');
  auto exact = build(p);
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->config.size(), kMaxXrayConfigBytes);
  p["stats"]["pad"] = std::string(pad + 1, 'x');
  auto over = build(p);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "конфиг слишком большой: 2097153 байт");
}

TEST(Uniq, DropsEmptyAndRepeatsAndSorts) {
  // Letter case is kept and the order is by bytes, so "B" is a separate entry and comes before
  // "a".
  EXPECT_EQ(uniq({"b", "", "a", "b", "B"}), (std::vector<std::string>{"B", "a", "b"}));
  EXPECT_TRUE(uniq({"", ""}).empty());
}

TEST(DeepCopy, IsIndependent) {
  json v = {{"a", json::array({1, {{"b", 2}}})}};
  json c = deepCopy(v);
  // The change is made inside an object inside a list, where a copy of the outer level alone would
  // still share the data with v.
  c["a"][1]["b"] = 3;
  EXPECT_EQ(v["a"][1]["b"], 2);
}

}  // namespace
}  // namespace vesk::core
