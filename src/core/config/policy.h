// Helpers of the connect request and of fast server switching: the server host
// names the adapter resolves outside the tunnel, the digest of everything that
// decides how traffic is routed, and the expected exit countries.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::core {

inline constexpr std::size_t kMaxBootstrapHosts = 512;
inline constexpr std::size_t kMaxExpectedLocs = 32;

Result<std::vector<std::string>> normalizeBootstrapHosts(const std::vector<std::string>& hosts);

// SHA-256 (lowercase hex) of the routing policy: the configuration's "dns"
// member, the kill switch, the direct domains and the policy programs. Two
// requests may share one adapter only when their digests are equal.
std::string fastPolicy(const nlohmann::json& config, bool kill, const std::vector<std::string>& domains,
                       const std::vector<std::string>& programs);

std::vector<std::string> cleanLocs(const std::vector<std::string>& locs);

}  // namespace vesk::core
