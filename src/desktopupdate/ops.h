// The single operations the update transaction is built from: trusting a tree,
// copying and publishing it, validating and installing a candidate bundle,
// running its helper installer, backing up and restoring the helper, stopping and
// starting the service, closing and launching the application. Each touches the
// system in one checked way; outside programs always by absolute path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "desktopupdate/crypto.h"
#include "desktopupdate/records.h"
#include "platform/paths.h"
#include "platform/tool.h"
#include "platform/users.h"

namespace vesk::desktopupdate {

using namespace std::chrono_literals;

// Everything the privileged update steps reach outside themselves, with the
// production values; in-process tests put fakes and short waits here.
struct SystemEnv {
  platform::Paths paths = platform::Paths::production();
  platform::ToolRunner run = platform::systemToolRunner();
  std::function<void(Duration)> sleep;  // default: vesk::realSleep
  std::function<uid_t()> euid;          // default: geteuid
  std::function<int(pid_t, int)> kill;  // default: ::kill
  std::function<Result<platform::UserInfo>(uid_t)> lookupUser;
  std::function<Result<std::string>()> selfExe;
  Bytes key;  // release signing key; empty: the built-in one

  // StopService: tries and their spacing.
  int stopTries = 140;
  Duration stopEvery = 250ms;
  Duration closeRoundWait = 1s;
  // ApplyJob.
  Duration appExitWait = 45s;
  Duration appExitEvery = 200ms;
  int moveTries = 30;
  Duration moveEvery = 200ms;
  Duration ackWait = 90s;
  Duration ackEvery = 500ms;
  // WaitAndLaunch.
  Duration launchWait = 180s;
  Duration launchEvery = 250ms;
  // RelaunchOwner.
  Duration guiWait = 12s;
  Duration guiEvery = 100ms;
  Duration versionLimit = 5s;

  // The GUI relaunch the transaction uses (RelaunchOwner by default).
  std::function<Status(int64_t ownerUID)> relaunch;
  // Called after each recorded step of ApplyJob with its name; tests end the
  // process here to prove that recovery copes with a crash at that point.
  std::function<void(std::string_view)> checkpoint;

  // Fills in the defaults left empty.
  SystemEnv& complete();
};

SystemEnv defaultSystemEnv(const platform::Paths& paths = platform::Paths::production());

inline constexpr const char* kServiceTarget = "system/app.vesk.macos.service";
inline constexpr const char* kStagingPrefix = ".VESK-update-";
inline constexpr const char* kInstallerPath = "Contents/Resources/macos/install-helper.sh";

// Runs a tool with exactly PATH and HOME=/var/empty and waits for it; a start
// failure or a non-zero exit is an error.
Status runFixed(const SystemEnv& env, const std::string& path, const std::vector<std::string>& args);
Result<std::string> outputFixed(const SystemEnv& env, const std::string& path, const std::vector<std::string>& args,
                                Duration limit = Duration::zero());

Status validateProtectedTree(const std::string& root, bool published);
Status preparePublishedTree(const SystemEnv& env, const std::string& root);
Status publishLinkMode(const std::string& path);
Status copyTree(const std::string& src, const std::string& dst);

Status ValidateCandidate(const SystemEnv& env, const std::string& bundle, const std::string& version);
std::string readCandidateVersion(const SystemEnv& env, const std::string& bundle);
// InstallCandidate in two halves, so that the copy and its checks can be made
// while the old bundle is still in place: stageCandidate leaves a published,
// validated copy at the job's staging path beside the application and returns that
// path; placeCandidate renames it to the application path (the old bundle has been
// moved away by then). Each removes the staging copy when it fails.
Result<std::string> stageCandidate(const SystemEnv& env, const std::string& candidate, const std::string& app,
                                   const std::string& jobDir);
Status placeCandidate(const std::string& staging, const std::string& app);
Status InstallCandidate(const SystemEnv& env, const std::string& candidate, const std::string& app,
                        const std::string& jobDir, int64_t ownerUID);
Status ActivateCandidate(const SystemEnv& env, const std::string& candidate, const std::string& app,
                         const std::string& jobDir, int64_t ownerUID);
Status BackupHelper(const SystemEnv& env, const std::string& jobDir);
Status RestoreHelper(const SystemEnv& env, const std::string& jobDir);
Status StopService(const SystemEnv& env);
Status StartService(const SystemEnv& env);
Status CloseApp(const SystemEnv& env, const Job& job);
Status LaunchUserApp(const SystemEnv& env, const std::string& app);

// Entries of a directory tree in lexical order, the root first, links not followed.
Status walkTree(const std::string& root,
                const std::function<Status(const std::string& path, const std::string& rel)>& visit);

}  // namespace vesk::desktopupdate
