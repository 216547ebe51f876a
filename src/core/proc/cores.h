// The start recipes of the two outside programs.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/proc/proc.h"

namespace vesk::core {

// Grace periods callers pass to Proc::Stop.
inline constexpr auto kGraceXray = std::chrono::seconds(3);
inline constexpr auto kGraceBlockerNoAdapter = std::chrono::seconds(3);
inline constexpr auto kGraceSingBox = std::chrono::seconds(4);
inline constexpr auto kGraceSwitchCore = std::chrono::seconds(1);
inline constexpr auto kGraceMeasureCore = std::chrono::seconds(2);

// Readiness limits for waitTCP.
inline constexpr auto kXrayReadyLimit = std::chrono::seconds(12);
inline constexpr auto kMeasureReadyLimit = std::chrono::seconds(8);

std::string xrayProgram(const std::string& coreDir);
std::string singBoxProgram(const std::string& coreDir);

// The Xray core of a session or a fast switch (label "xray") or of a server
// measurement ("xray-check"): "run -c stdin:", the asset directory in its
// environment, the owner's identity.
Result<std::shared_ptr<Proc>> startXray(const std::string& coreDir, const std::string& config,
                                        const std::optional<ProcessIdentity>& identity,
                                        const std::string& label = kLabelXray);

// sing-box of a session or a network blocker: "run -c stdin --disable-color",
// no extra environment, the service's own identity.
Result<std::shared_ptr<Proc>> startSingBox(const std::string& coreDir, const std::string& config);

}  // namespace vesk::core
