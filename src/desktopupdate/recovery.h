// Around the update transaction: the recovery daemon that finishes or undoes an
// interrupted update at every system start, and the relaunch of the application
// in the owner's graphical session from a root process.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"
#include "desktopupdate/ops.h"

namespace vesk::desktopupdate {

inline constexpr const char* kRecoveryLabel = "app.vesk.macos.update-recovery";
inline constexpr const char* kRecoveryTarget = "system/app.vesk.macos.update-recovery";
inline constexpr const char* kOpenLabelPrefix = "app.vesk.macos.update-open.";
inline constexpr size_t kMaxInstalledRecord = 65536;

Status InstallRecovery(const SystemEnv& env);
Status RemoveRecovery(const SystemEnv& env);
Status publishProtectedFile(const SystemEnv& env, const std::string& src, const std::string& dst, mode_t perm);
Status repairLegacyPublishedApp(const SystemEnv& env, const std::string& app, const std::string& self);
Result<bool> legacyPublishedAppNeedsRepair(const std::string& app, const struct stat& st,
                                           const std::string& appVersion, const std::string& helperVersion);
Status normalizePublishedModes(const std::string& root);
Status RelaunchOwner(const SystemEnv& env, int64_t ownerUID);

// The recovery daemon's launch definition for the recovery program at `program`.
std::string recoveryPlist(const std::string& program);
// The one-shot GUI agent opening `app` with `openTool`; "invalid GUI owner" for
// uid < 500, a home that is not absolute or is /var/empty, or a relative result path.
Result<std::string> guiLaunchPlist(int64_t uid, const std::string& home, const std::string& result,
                                   const std::string& openTool = "/usr/bin/open",
                                   const std::string& app = "/Applications/VESK.app");
std::string xmlEscape(std::string_view s);

}  // namespace vesk::desktopupdate
