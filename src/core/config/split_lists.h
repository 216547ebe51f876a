// The user's split-tunnel lists: sites that leave the proxy path inside the Xray
// core, programs that bypass the adapter, and programs to block while the tunnel
// is lost. Checked and normalised here; program lists also become adapter rules.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::core {

inline constexpr std::size_t kMaxPrograms = 30;
inline constexpr std::size_t kMaxProgramPathBytes = 1024;
inline constexpr std::size_t kMaxSites = 50;
inline constexpr std::size_t kMaxSiteBytes = 253;

// The sites that stand in for an absent list, in this order.
const std::vector<std::string>& builtInDirectDomains();

Result<std::vector<std::string>> NormalizeDirectApps(const std::vector<std::string>& paths);
// nullopt: the built-in list.
Result<std::vector<std::string>> NormalizeDirectDomains(
    const std::optional<std::vector<std::string>>& names);

// The first of `sites` that covers one of `hosts`: the host itself or a name it
// ends in after a dot, as the core's "domain:" rule matches. nullopt: none.
std::optional<std::string> siteCovering(const std::vector<std::string>& sites,
                                        const std::vector<std::string>& hosts);

// One route rule per program: a copy of `ruleTemplate` plus the program match.
std::vector<nlohmann::json> appRules(const std::vector<std::string>& paths,
                                     const nlohmann::json& ruleTemplate);
// Sends the given programs around the adapter: rules appended to "route"."rules".
Status appendDirectApps(nlohmann::json& config, const std::vector<std::string>& paths);

// Escapes the characters that are special in RE2/Go regular expressions.
std::string quoteRegexMeta(std::string_view s);

}  // namespace vesk::core
