// Applying an update job as one transaction (the "apply-desktop-update" step),
// rolling it back, finishing or undoing jobs a crash left half-done, and waiting
// for a job's outcome.
#pragma once

#include <string>

#include "common/error.h"
#include "desktopupdate/ops.h"
#include "desktopupdate/records.h"

namespace vesk::desktopupdate {

// Names of the points ApplyJob passes, in order, for SystemEnv::checkpoint.
inline constexpr const char* kCheckpoints[] = {
    "verified", "app-closed", "extracted", "validated", "backed-up", "switching", "staged", "service-stopped",
    "app-moved", "candidate-installed", "helper", "activated", "installed", "relaunched", "acked", "done"};

Status ApplyJob(const SystemEnv& env, const std::string& jobDir);

using Step = std::function<Status()>;
struct RollbackOps {
  Step stopService;
  std::function<Status(const Job&)> closeApp;
  Step restoreHelper;
  Step startService;
};
RollbackOps defaultRollbackOps(const SystemEnv& env, const std::string& jobDir);
Status rollbackTransaction(const SystemEnv& env, const std::string& jobDir, Job& job, const RollbackOps& ops);

Status RecoverRoot(const SystemEnv& env, const std::string& root);
Status WaitAndLaunch(const SystemEnv& env, const std::string& jobDir);

// {"status":"done","version":v} or {"status":"failed"}, in that key order.
Status writeResult(const std::string& jobDir, bool done, const std::string& version = "");

}  // namespace vesk::desktopupdate
