// Profile validation and the Xray core's configuration. A profile is one server
// entry of the user's subscription in Xray's own JSON format; the service never
// runs it as it came: BuildXray keeps only the sections it trusts, puts its own
// loopback listeners in place of the profile's and fixes DNS, routing and logs.
// Everything here is a pure function of its arguments.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk::core {

using nlohmann::json;

// A direct-site list as passed around: nullopt stands for "use the built-in list",
// an empty list for "no direct sites".
using DomainList = std::optional<std::vector<std::string>>;

inline constexpr std::size_t kMaxSubscriptionBytes = 33'554'432;
inline constexpr int kMaxProfileDepth = 64;
inline constexpr int kMaxProfileValues = 32'768;
inline constexpr std::size_t kMaxOutbounds = 256;
inline constexpr std::size_t kMaxXrayConfigBytes = 2'097'152;

// Tags of the distinguishable errors. A no-proxy profile is a placeholder entry
// of the subscription service ("config_stub" for the control channel); the
// forbidden-content error covers forbidden keys and over-complex profiles.
inline constexpr std::string_view kErrNoProxyTag = "xray_no_proxy";
inline constexpr std::string_view kErrForbiddenTag = "xray_forbidden";

struct XraySummary {
  std::string Remarks;
  int Outbounds = 0;
  int Servers = 0;
  std::vector<std::string> Balancers;
  bool Fallback = false;
  int Rules = 0;
  bool DNS = false;
  bool Observatory = false;
  std::vector<std::string> RemovedInbounds;
  int RetaggedRules = 0;
  std::vector<std::string> ServerHosts;
  std::string BootstrapServer;
};

struct XrayBuild {
  std::string config;  // the configuration bytes for the core's standard input
  XraySummary summary;
};

struct ProxyCount {
  int servers = 0;
  const json* outbounds = nullptr;  // the profile's "outbounds" list, if it is one
};

// The subscription body as a list of profiles (a JSON null profile in a list is an
// absent profile).
Result<std::vector<json>> ParseSubscription(std::string_view body);
// The exit countries expected for profile `index` (which must lie inside the list).
std::vector<std::string> ExpectedLocs(const std::vector<json>& profiles, std::size_t index);

// profile: a JSON object; null (or any non-object) means no profile.
Result<XrayBuild> BuildXray(const json& profile, int socksPort, std::string_view user,
                            std::string_view pass, int dnsPort, const DomainList& domains);
// Whether a profile builds at all, and what it reaches: a trial build with
// placeholder ports and credentials, before a command acts on the profile.
Result<XrayBuild> validateProfile(const json& profile, const DomainList& domains);

ProxyCount countProxies(const json& profile);
bool hasRealAddress(const json& outbound);
std::vector<std::string> outboundHosts(const json& outbound);
Status walkConfig(const json& value, std::string_view path, int depth, int& counter);
json deepCopy(const json& value);
std::vector<std::string> uniq(std::vector<std::string> items);
std::string pickBootstrap(const json& dns);

}  // namespace vesk::core
