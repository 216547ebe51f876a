// Physical egress detection: the Xray core's own connections to the servers
// must leave through the real network interface even while the tunnel adapter
// holds the default route, so its proxy outbounds are bound to that interface.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "logx/logger.h"
#include "platform/netif.h"
#include "platform/paths.h"
#include "platform/routes.h"
#include "platform/tool.h"

namespace vesk::core {

struct physicalDefault {
  std::string name;
  bool scoped = false;  // the default route carries the interface-scope flag
  bool operator==(const physicalDefault&) const = default;
};

inline constexpr const char* kErrNoPhysicalDefault = "no physical default route";
inline constexpr auto kScutilNWILimit = std::chrono::milliseconds(700);

// What egress detection reaches outside the process; system() gives the real
// facilities, tests give synthetic dumps, interfaces and fake tools.
struct EgressEnv {
  platform::RouteDumpFn routeDump;
  std::function<std::optional<platform::Interface>(unsigned)> interfaceByIndex;
  platform::ToolRunner runTool;
  std::string scutil;  // absolute path of the tool
  Duration scutilLimit = kScutilNWILimit;
  static EgressEnv system(const platform::Paths& paths = platform::Paths::production());
};

// Checks every record boundary of a routing dump before it is parsed.
Result<std::vector<platform::RouteMessage>> alignedDarwinRoutes(std::string_view dump);
// The candidates of a parsed dump, in dump order.
std::vector<physicalDefault> physicalDefaults(const std::vector<platform::RouteMessage>& routes,
                                              const EgressEnv& env);
// The machine's physical default interface name.
Result<std::string> physicalEgress(const Context& ctx, const EgressEnv& env);
// The first candidate named on a "Network interfaces:" line of "scutil --nwi".
std::string preferredPhysicalDefault(const std::vector<physicalDefault>& candidates, std::string_view output);
// Sets streamSettings.sockopt.interface on every proxy outbound.
Result<std::string> bindXrayEgress(std::string_view config, const std::string& iface);
// The configuration to start a core with: bound to the physical interface when
// that can be found and written, otherwise unchanged. Never fails.
std::string prepareXrayEgress(const Context& ctx, const std::string& config, const EgressEnv& env,
                              const logx::LogFn& log);

}  // namespace vesk::core
