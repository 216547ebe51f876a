/*
 * Turns a profile into the Xray configuration that is run locally. BuildXray validates first
 * (domains, structure, forbidden keys, a real proxy, local ports), then copies only listed
 * sections, replaces the profile's listeners with two loopback inbounds, and adds its own
 * outbounds behind and its own routing rules ahead of the profile's. Tags with the reserved prefix
 * are refused in inbounds and outbounds, so the added tags stay unique. The tree is edited through
 * references into cfg and dumped once at the end.
 */
#include "core/config/xray.h"

#include <algorithm>
#include <array>
#include <set>

#include "common/format.h"
#include "core/config/split_lists.h"
#include "core/config/text.h"

namespace vesk::core {

namespace {

// Entries must be lower case, because equalFoldASCII folds only the key it compares.
constexpr std::array<std::string_view, 4> kForbiddenKeys = {"certificatefile", "keyfile", "certificatepath",
                                                            "masterkeylog"};
constexpr std::array<std::string_view, 9> kProxyProtocols = {
    "vless", "vmess", "trojan", "shadowsocks", "socks", "http", "wireguard", "hysteria", "hysteria2"};
// An allow list: a top-level section not named here is left out of the result. "inbounds" and
// "log" are absent because BuildXray writes its own.
constexpr std::array<std::string_view, 8> kKeptSections = {"dns",    "routing", "outbounds", "observatory",
                                                           "burstObservatory", "policy", "fakedns", "stats"};
constexpr std::string_view kReservedPrefix = "vesk-";

const Error& forbiddenError() {
  static const Error e = Error::sentinel(std::string(kErrForbiddenTag),
                                         "в конфиге есть поля, которые клиенту запрещено исполнять");
  return e;
}

Error forbidden(std::string_view detail) { return errorf("%w: %s", forbiddenError(), detail); }

// The pointer refers into obj and goes stale when that member is removed or obj is destroyed. A
// member holding JSON null gives a non-null pointer, so callers still test the type.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const std::string* textMember(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

bool isForbiddenKey(std::string_view key) {
  // The shortest forbidden key has 7 letters, the longest 15; a case variant
  // spells each letter with one rune of at most four bytes.
  if (key.size() < 7 || key.size() > 15 * 4) return false;
  for (auto word : kForbiddenKeys)
    if (text::equalFoldASCII(key, word)) return true;
  return false;
}

bool isProxyProtocol(const json& outbound) {
  const std::string* p = textMember(outbound, "protocol");
  if (!p) return false;
  std::string lower = text::lowerASCII(*p);
  return std::find(kProxyProtocols.begin(), kProxyProtocols.end(), lower) != kProxyProtocols.end();
}

// tag is written only when true is returned.
bool isReservedTag(const json& obj, std::string* tag) {
  const std::string* t = textMember(obj, "tag");
  if (!t || !t->starts_with(kReservedPrefix)) return false;
  *tag = *t;
  return true;
}

// Depth-first check of the whole tree. counter is shared by all branches and limits the total
// number of values, while depth limits one branch; both are tested before descending, which also
// bounds the recursion. One path string is extended for each child and cut back to mark after it:
// "$" grows to "$.outbounds", then "$.outbounds[0]", and shrinks back the same way.
Status walk(const json& v, std::string& path, int depth, int& counter) {
  ++counter;
  if (depth > kMaxProfileDepth || counter > kMaxProfileValues) return fail(forbidden("слишком сложная структура"));
  if (v.is_array()) {
    std::size_t i = 0;
    for (const json& e : v) {
      std::size_t mark = path.size();
      path += '[';
      path += std::to_string(i++);
      path += ']';
      auto st = walk(e, path, depth + 1, counter);
      path.resize(mark);
      if (!st) return st;
    }
  } else if (v.is_object()) {
    for (const auto& [key, val] : v.items()) {
      if (isForbiddenKey(key)) return fail(forbidden(path + "." + key));
      std::size_t mark = path.size();
      path += '.';
      path += key;
      auto st = walk(val, path, depth + 1, counter);
      path.resize(mark);
      if (!st) return st;
    }
  }
  return ok();
}

}  // namespace

Status walkConfig(const json& value, std::string_view path, int depth, int& counter) {
  std::string p(path);
  return walk(value, p, depth, counter);
}

json deepCopy(const json& value) { return value; }

// Sorting comes first because std::unique only removes neighbours: {"b", "", "a", "b"} becomes
// {"a", "b"}.
std::vector<std::string> uniq(std::vector<std::string> items) {
  std::erase_if(items, [](const std::string& s) { return s.empty(); });
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

// Addresses are looked for in the entries of three lists and directly under "settings". An
// "endpoint" holds host and port, so it is split, and one that doesn't parse is skipped. A blank
// address yields an empty string and repeats stay, so callers filter.
std::vector<std::string> outboundHosts(const json& outbound) {
  std::vector<std::string> hosts;
  const json* settings = member(outbound, "settings");
  if (!settings || !settings->is_object()) return hosts;
  for (std::string_view list : {"vnext", "servers", "peers"}) {
    const json* items = member(*settings, list);
    if (!items || !items->is_array()) continue;
    for (const json& item : *items) {
      if (!item.is_object()) continue;
      if (const std::string* a = textMember(item, "address")) hosts.emplace_back(text::trimSpace(*a));
      if (const std::string* e = textMember(item, "endpoint")) {
        if (auto h = text::splitHostPortHost(*e)) hosts.push_back(std::move(*h));
      }
    }
  }
  if (const std::string* a = textMember(*settings, "address")) hosts.emplace_back(text::trimSpace(*a));
  return hosts;
}

bool hasRealAddress(const json& outbound) {
  for (const std::string& h : outboundHosts(outbound)) {
    if (h.empty() || h == "0.0.0.0" || h.starts_with("127.") || h == "localhost") continue;
    return true;
  }
  return false;
}

ProxyCount countProxies(const json& profile) {
  ProxyCount pc;
  const json* outbounds = member(profile, "outbounds");
  if (!outbounds || !outbounds->is_array()) return pc;
  // The pointer refers into profile, which must outlive the result.
  pc.outbounds = outbounds;
  for (const json& o : *outbounds)
    if (o.is_object() && isProxyProtocol(o) && hasRealAddress(o)) ++pc.servers;
  return pc;
}

// Returns the first server that is an IPv4 literal, plain or mapped; host names and URLs are
// passed over, since a bootstrap resolver can't itself need resolving.
std::string pickBootstrap(const json& dns) {
  const json* servers = member(dns, "servers");
  if (servers && servers->is_array()) {
    for (const json& s : *servers) {
      if (s.is_string()) {
        if (auto v4 = text::ipv4Of(s.get_ref<const std::string&>())) return *v4;
        continue;
      }
      if (!s.is_object()) continue;
      const json* domains = member(s, "domains");
      if (domains && domains->is_array() && !domains->empty()) continue;  // bound to some names only
      if (const std::string* a = textMember(s, "address"))
        if (auto v4 = text::ipv4Of(*a)) return *v4;
    }
  }
  return "1.1.1.1";
}

// Runs the complete build with constants that pass the port and login checks, so a profile is
// judged by the same code as a real build.
Result<XrayBuild> validateProfile(const json& profile, const DomainList& domains) {
  return BuildXray(profile, 1, "u", "p", 2, domains);
}

Result<XrayBuild> BuildXray(const json& profile, int socksPort, std::string_view user, std::string_view pass,
                            int dnsPort, const DomainList& domainsIn) {
  auto domains = NormalizeDirectDomains(domainsIn);
  if (!domains) return fail(domains.error());
  if (!profile.is_object()) return fail("конфиг не является JSON-объектом");
  int counter = 0;
  // Must precede the copying and dumping below, which recurse through the tree: the depth is
  // bounded from here on.
  if (auto st = walkConfig(profile, "$", 0, counter); !st) return fail(st.error());
  ProxyCount proxies = countProxies(profile);
  // This test also covers the pointer used next: a count above zero is reached only after
  // countProxies has set outbounds.
  if (proxies.servers == 0)
    return fail(Error::sentinel(std::string(kErrNoProxyTag),
                                "в конфиге нет ни одного прокси-сервера (служебная заглушка подписки)"));
  if (proxies.outbounds->size() > kMaxOutbounds)
    return fail(strf("слишком много исходящих: %d", proxies.outbounds->size()));
  if (socksPort < 1 || dnsPort < 1 || user.empty() || pass.empty())
    return fail("не заданы локальные порты или ключ SOCKS");

  XrayBuild out;
  XraySummary& sum = out.summary;
  if (const std::string* r = textMember(profile, "remarks")) sum.Remarks = *r;
  sum.Outbounds = static_cast<int>(proxies.outbounds->size());
  sum.Servers = proxies.servers;

  json cfg = json::object();
  for (auto section : kKeptSections)
    if (const json* v = member(profile, section)) cfg[std::string(section)] = deepCopy(*v);

  // The profile's listeners go; one socks inbound lends us its tag and sniffing.
  std::string socksTag = "socks";
  json sniffing = {{"enabled", true}, {"routeOnly", false}, {"destOverride", json::array({"http", "tls", "quic"})}};
  std::set<std::string> removed;
  if (const json* inbounds = member(profile, "inbounds"); inbounds && inbounds->is_array()) {
    bool haveSocks = false;
    for (const json& in : *inbounds) {
      if (!in.is_object()) continue;
      std::string reserved;
      if (isReservedTag(in, &reserved)) return fail(strf("серверный конфиг использует служебный тег %q", reserved));
      const std::string* proto = textMember(in, "protocol");
      const std::string* tag = textMember(in, "tag");
      // The first socks inbound gives its tag and its whole sniffing value, and is not listed as
      // removed, so rules naming its tag still fit. Later socks inbounds fall through and are
      // dropped like the others.
      if (!haveSocks && proto && *proto == "socks") {
        haveSocks = true;
        if (tag && !tag->empty()) socksTag = *tag;
        if (const json* s = member(in, "sniffing")) sniffing = deepCopy(*s);
        continue;
      }
      if (tag && !tag->empty()) removed.insert(*tag);
    }
  }

  // sniffing may have come from the profile in any shape, so its type and its list are repaired
  // before "tls" is added; entries already in the list are kept.
  if (!domains->empty()) {
    // Direct sites are told apart by name, so the core must see the TLS name.
    if (!sniffing.is_object()) sniffing = json::object();
    sniffing["enabled"] = true;
    sniffing["routeOnly"] = false;
    json& dest = sniffing["destOverride"];
    if (!dest.is_array()) dest = json::array();
    bool hasTLS = std::any_of(dest.begin(), dest.end(), [](const json& v) { return v.is_string() && v == "tls"; });
    if (!hasTLS) dest.push_back("tls");
  }

  json& outbounds = cfg["outbounds"];
  std::vector<std::string> hosts;
  for (const json& o : outbounds) {
    if (!o.is_object()) continue;
    std::string reserved;
    if (isReservedTag(o, &reserved)) return fail(strf("серверный конфиг использует служебный тег %q", reserved));
    // Names are lower-cased before uniq, so spellings that differ in case count once; IP literals
    // need no resolving and are left out.
    for (std::string& h : outboundHosts(o))
      if (!h.empty() && !text::isIPLiteral(h)) hosts.push_back(text::lowerASCII(h));
  }
  sum.ServerHosts = uniq(std::move(hosts));
  // Added after the loop, whose reserved-tag check would refuse these tags, and at the end,
  // because Xray uses the first outbound for traffic no rule matches.
  if (!domains->empty())
    outbounds.push_back({{"tag", "vesk-direct-sites"}, {"protocol", "freedom"}, {"settings", {{"domainStrategy", "UseIPv4"}}}});
  outbounds.push_back({{"tag", "vesk-dns-out"}, {"protocol", "dns"}});

  json& routing = cfg["routing"];
  if (!routing.is_object()) routing = json::object();
  json rules = json::array();
  // Xray takes the first matching rule, so these stand ahead of the profile's: a broad rule there
  // could otherwise capture DNS queries or direct sites.
  rules.push_back({{"type", "field"}, {"inboundTag", json::array({"vesk-dns-in"})}, {"outboundTag", "vesk-dns-out"}});
  // Same condition as for the "vesk-direct-sites" outbound above, so the rule never names a
  // missing tag.
  if (!domains->empty()) {
    json names = json::array();
    for (const std::string& d : *domains) names.push_back("domain:" + d);
    rules.push_back({{"type", "field"}, {"inboundTag", json::array({socksTag})}, {"domain", std::move(names)}, {"outboundTag", "vesk-direct-sites"}});
  }
  if (auto it = routing.find("rules"); it != routing.end() && it->is_array()) {
    sum.Rules = static_cast<int>(it->size());
    for (json& rule : *it) {
      auto tags = rule.is_object() ? rule.find("inboundTag") : rule.end();
      if (rule.is_object() && tags != rule.end() && tags->is_array()) {
        // Rules that named a dropped listener now apply to our socks inbound.
        json mapped = json::array();
        bool named = false;
        // With "http-in" removed and socksTag "socks", ["socks", "http-in"] keeps "socks", maps
        // "http-in" to "socks", finds it present and ends as ["socks"].
        for (const json& t : *tags) {
          std::string v = t.is_string() ? t.get<std::string>() : std::string();
          if (t.is_string() && removed.contains(v)) {
            named = true;
            v = socksTag;
          }
          if (std::find(mapped.begin(), mapped.end(), v) == mapped.end()) mapped.push_back(std::move(v));
        }
        // Without a dropped tag the rule keeps its list as written, and mapped is discarded.
        if (named) {
          *tags = std::move(mapped);
          ++sum.RetaggedRules;
        }
      }
      rules.push_back(std::move(rule));
    }
  }
  // The loop has moved the elements out of the old list, so it has to be replaced as a whole.
  routing["rules"] = std::move(rules);

  if (const json* bal = member(routing, "balancers"); bal && bal->is_array()) {
    for (const json& b : *bal) {
      if (!b.is_object()) continue;
      if (const std::string* t = textMember(b, "tag"); t && !t->empty()) sum.Balancers.push_back(*t);
      if (const std::string* f = textMember(b, "fallbackTag"); f && !f->empty()) sum.Fallback = true;
    }
  }
  sum.DNS = cfg.contains("dns");
  sum.Observatory = cfg.contains("observatory") || cfg.contains("burstObservatory");
  const json* dns = member(cfg, "dns");
  sum.BootstrapServer = pickBootstrap(dns ? *dns : json());
  sum.RemovedInbounds.assign(removed.begin(), removed.end());

  // Both listeners bind to loopback, and the socks one demands the given login. Queries reaching
  // "vesk-dns-in" go to "vesk-dns-out" through the first routing rule, which matches by this tag.
  cfg["inbounds"] = json::array({
      {{"tag", socksTag},
       {"protocol", "socks"},
       {"listen", "127.0.0.1"},
       {"port", socksPort},
       {"settings",
        {{"auth", "password"},
         {"udp", true},
         {"ip", "127.0.0.1"},
         {"accounts", json::array({{{"user", std::string(user)}, {"pass", std::string(pass)}}})}}},
       {"sniffing", std::move(sniffing)}},
      {{"tag", "vesk-dns-in"},
       {"protocol", "dokodemo-door"},
       {"listen", "127.0.0.1"},
       {"port", dnsPort},
       {"settings", {{"address", "1.1.1.1"}, {"port", 53}, {"network", "tcp,udp"}}}},
  });
  cfg["log"] = {{"loglevel", "warning"}, {"access", "none"}, {"dnsLog", false}};

  out.config = cfg.dump(-1, ' ', false, json::error_handler_t::replace);
  // The limit applies to the finished text, added parts included.
  if (out.config.size() > kMaxXrayConfigBytes) return fail(strf("конфиг слишком большой: %d байт", out.config.size()));
  return out;
}

}  // namespace vesk::core
