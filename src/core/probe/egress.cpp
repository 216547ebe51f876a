/*
 * Finds the physical interface that carries an IPv4 default route and writes it into an Xray
 * configuration, so that outbound sockets bind to it. physicalEgress dumps the routing table, has
 * alignedDarwinRoutes check and parse it, and filters it through physicalDefaults; an unscoped
 * route wins, otherwise preferredPhysicalDefault follows the order scutil prints.
 * prepareXrayEgress passes the chosen name to bindXrayEgress and hands back the configuration
 * unchanged if either step fails. System access comes in through EgressEnv, whose routeDump is the
 * one hook physicalEgress insists on.
 */
#include "core/probe/egress.h"

#include <nlohmann/json.hpp>

#include "common/format.h"

namespace vesk::core {

namespace {

// Low byte first: 0x5c 0x00 gives 92. The caller must have two readable bytes at p.
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }

// Matches by prefix, so "utun4" and "lo0" count as virtual while "en0" does not.
bool virtualName(const std::string& name) {
  for (const char* p : {"utun", "tun", "tap", "ipsec", "lo"})
    if (name.starts_with(p)) return true;
  return false;
}

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

EgressEnv EgressEnv::system(const platform::Paths& paths) {
  EgressEnv env;
  env.routeDump = platform::dumpRoutes;
  env.interfaceByIndex = platform::interfaceByIndex;
  env.runTool = platform::systemToolRunner();
  env.scutil = paths.scutil;
  return env;
}

Result<std::vector<platform::RouteMessage>> alignedDarwinRoutes(std::string_view dump) {
  const auto* b = reinterpret_cast<const unsigned char*>(dump.data());
  size_t left = dump.size();
  while (left > 0) {
    if (left < 4) return fail(Error("truncated route header"));
    size_t l = le16(b);
    // A length below 4 is refused, as zero would keep this loop on the same record forever; one
    // above `left` would step past the dump.
    if (l < 4 || l > left) return fail(Error("invalid route record length"));
    // Only records of the known version must hold a full header; others need just the 4 bytes
    // checked above.
    if (b[2] == platform::rt::kVersion && l < platform::rt::kHeaderLen)
      return fail(Error("truncated route message"));
    b += l;
    left -= l;
  }
  return platform::parseRouteMessages(dump);
}

std::vector<physicalDefault> physicalDefaults(const std::vector<platform::RouteMessage>& routes,
                                              const EgressEnv& env) {
  namespace rt = platform::rt;
  std::vector<physicalDefault> out;
  for (const auto& m : routes) {
    if (!(m.flags & rt::kUp) || !(m.flags & rt::kGateway) || (m.flags & rt::kHost)) continue;
    if (m.addrs.size() <= 2) continue;
    const auto& dst = m.addrs[rt::kDst];
    if (!dst || !dst->isZero4()) continue;
    const auto& mask = m.addrs[rt::kNetmask];
    if (mask && mask->isInet4() && !mask->isZero4()) continue;
    auto ifc = env.interfaceByIndex ? env.interfaceByIndex(m.index) : std::nullopt;
    if (!ifc || !ifc->up || ifc->loopback || ifc->pointToPoint) continue;
    if (virtualName(ifc->name)) continue;
    // Dump order is kept and an interface may appear twice, once scoped and once not.
    out.push_back({ifc->name, (m.flags & rt::kIfScope) != 0});
  }
  return out;
}

std::string preferredPhysicalDefault(const std::vector<physicalDefault>& candidates, std::string_view output) {
  static constexpr std::string_view kPrefix = "Network interfaces:";
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    std::string_view line =
        trimSpace(output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (line.starts_with(kPrefix)) {
      std::string_view rest = line.substr(kPrefix.size());
      size_t i = 0;
      while (i < rest.size()) {
        while (i < rest.size() && std::isspace(static_cast<unsigned char>(rest[i]))) ++i;
        size_t j = i;
        while (j < rest.size() && !std::isspace(static_cast<unsigned char>(rest[j]))) ++j;
        std::string_view name = rest.substr(i, j - i);
        // Whole names are compared, so "en1" does not match "en10". The printed order decides, not
        // the candidates' order: "Network interfaces: en5 en0" picks en5 even if en0 is the first
        // candidate.
        if (!name.empty())
          for (const auto& c : candidates)
            if (c.name == name) return c.name;
        i = j;
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

Result<std::string> physicalEgress(const Context& ctx, const EgressEnv& env) {
  if (!env.routeDump) return fail(Error("route dump unavailable"));
  auto dump = env.routeDump();
  if (!dump) return fail(dump.error());
  auto routes = alignedDarwinRoutes(*dump);
  if (!routes) return fail(routes.error());
  auto cands = physicalDefaults(*routes, env);
  if (cands.empty()) return fail(Error(kErrNoPhysicalDefault));
  for (const auto& c : cands)
    if (!c.scoped) return c.name;
  // Every physical default is scoped (the adapter holds the primary route):
  // the system's service order decides.
  if (env.runTool) {
    platform::ToolRequest req;
    req.path = env.scutil;
    req.args = {"--nwi"};
    req.limit = env.scutilLimit;
    auto out = platform::toolOutput(env.runTool, ctx, req);
    // A failed run, or output naming no candidate, is not an error; the first candidate in dump
    // order is used instead.
    if (out) {
      std::string pick = preferredPhysicalDefault(cands, *out);
      if (!pick.empty()) return pick;
    }
  }
  return cands.front().name;
}

Result<std::string> bindXrayEgress(std::string_view config, const std::string& iface) {
  using Json = nlohmann::ordered_json;
  if (iface.empty()) return fail(Error("empty egress interface"));
  // The ordered JSON type keeps the keys in their original order when the result is dumped.
  Json root = Json::parse(config, nullptr, false);
  if (root.is_discarded()) return fail(Error("invalid configuration JSON"));
  if (!root.is_object()) return fail(Error("configuration is not a JSON object"));
  auto it = root.find("outbounds");
  if (it == root.end() || !it->is_array()) return fail(Error("missing outbounds"));
  for (auto& ob : *it) {
    if (!ob.is_object()) continue;
    auto proto = ob.find("protocol");
    if (proto != ob.end() && proto->is_string() && (*proto == "blackhole" || *proto == "dns")) continue;
    // Indexing inserts null for a missing key, which the next check turns into an object; a value
    // of another type is replaced too. The insertion can move the outbound's members, so `proto`
    // must not be used from here on.
    Json& ss = ob["streamSettings"];
    if (!ss.is_object()) ss = Json::object();
    Json& so = ss["sockopt"];
    if (!so.is_object()) so = Json::object();
    // Overwrites an interface already set there; the other sockopt keys stay.
    so["interface"] = iface;
  }
  return root.dump();
}

std::string prepareXrayEgress(const Context& ctx, const std::string& config, const EgressEnv& env,
                              const logx::LogFn& log) {
  auto iface = physicalEgress(ctx, env);
  if (!iface) {
    logx::logf(log, "исходящий интерфейс Xray: использован прежний обход процесса");
    return config;
  }
  auto bound = bindXrayEgress(config, *iface);
  if (!bound) return config;
  logx::logf(log, "исходящие сокеты Xray привязаны к интерфейсу %s", *iface);
  return *bound;
}

}  // namespace vesk::core
