/*
 * Swaps an installed application for a verified candidate, with the job's phase on disk as the
 * record of how far it got. ApplyJob checks and unpacks the archive, moves the old bundle into the
 * job directory, puts the new one in its place and waits for it to confirm startup. From the
 * switching phase on, a failure goes through rollbackTransaction. RecoverRoot reads the same
 * phases after a crash and finishes or undoes the job, while WaitAndLaunch polls them to start the
 * application. The order of phase writes and renames is what makes an interrupted job recoverable.
 */
#include "desktopupdate/apply.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "desktopupdate/archive.h"
#include "desktopupdate/job_dir.h"
#include "desktopupdate/job_record.h"
#include "desktopupdate/protected.h"
#include "desktopupdate/recovery.h"
#include "desktopupdate/staged.h"

namespace vesk::desktopupdate {

namespace {

bool exists(const std::string& p) {
  // lstat does not follow links, so a dangling symlink counts as existing.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string parentOf(const std::string& p) {
  // "/Applications/X.app" gives "/Applications", "/X" gives "/", and a bare "X" gives ".".
  auto pos = p.rfind('/');
  if (pos == std::string::npos) return ".";
  return pos == 0 ? "/" : p.substr(0, pos);
}

void relaunchIfOwner(const SystemEnv& env, const Job& job) {
  if (job.OwnerUID >= 500 && env.relaunch) (void)env.relaunch(job.OwnerUID);
}

}  // namespace

Status writeResult(const std::string& jobDir, bool done, const std::string& version) {
  nlohmann::ordered_json r;
  r["status"] = done ? "done" : "failed";
  if (done) r["version"] = version;
  return writeJSON(jobDir + "/result.json", r);
}

// The steps hold env by reference and jobDir by copy, so env must outlive the returned object.
RollbackOps defaultRollbackOps(const SystemEnv& env, const std::string& jobDir) {
  return RollbackOps{
      [&env] { return StopService(env); },
      [&env](const Job& j) { return CloseApp(env, j); },
      [&env, jobDir] { return RestoreHelper(env, jobDir); },
      [&env] { return StartService(env); },
  };
}

// The presence of previous-app, not the phase, tells whether the old bundle was moved away. Each
// step that fails returns before the phase is changed, so the job keeps its mid-swap phase and
// RecoverRoot can run the rollback again.
Status rollbackTransaction(const SystemEnv&, const std::string& jobDir, Job& job, const RollbackOps& ops) {
  const std::string previous = jobDir + "/previous-app";
  // A crash while the candidate was being copied leaves this job's staging copy
  // beside the application; nothing else would ever remove it.
  {
    std::error_code ec;
    std::filesystem::remove_all(parentOf(job.App) + "/" + kStagingPrefix + jobDir.substr(jobDir.rfind('/') + 1), ec);
  }
  if (exists(previous)) {
    if (auto r = ops.stopService(); !r) return r;
    if (auto r = ops.closeApp(job); !r) return r;
    if (auto r = ops.restoreHelper(); !r) return r;
    struct stat st;
    if (::lstat(job.App.c_str(), &st) == 0) {
      const std::string failedApp = jobDir + "/failed-app";
      // A rollback that a crash interrupted may have parked a bundle here already;
      // the one at the application path now is the newer failure.
      std::error_code ec;
      std::filesystem::remove_all(failedApp, ec);
      // The failed bundle is parked rather than deleted, which frees the application path for the
      // rename below. A missing bundle is fine too: a crash between the two renames of the swap
      // leaves nothing there.
      if (::rename(job.App.c_str(), failedApp.c_str()) != 0)
        return fail(Error::fromErrno(errno, "rename " + job.App));
    } else if (errno != ENOENT) {
      return fail(Error::fromErrno(errno, "lstat " + job.App));
    }
    if (::rename(previous.c_str(), job.App.c_str()) != 0) return fail(Error::fromErrno(errno, "rename " + previous));
    // The directory is synced before the service starts and the phase changes, so the job is not
    // marked failed on disk ahead of the restored bundle.
    if (auto r = syncDir(parentOf(job.App)); !r) return r;
    if (auto r = ops.startService(); !r) return r;
  } else {
    // No swap had begun, but the service may have been stopped already (or a
    // rollback that a crash interrupted had put the bundle back without starting
    // it): it must run again. An already loaded service refuses, which is fine.
    (void)ops.startService();
  }
  if (auto r = setPhase(jobDir, job, phase::kFailed); !r) return r;
  return writeResult(jobDir, false);
}

Status ApplyJob(const SystemEnv& env, const std::string& jobDir) {
  const auto check = [&](std::string_view point) {
    if (env.checkpoint) env.checkpoint(point);
  };
  if (env.euid() != 0) return fail("administrator required", ErrKind::Refused);
  if (auto r = validJobDir(jobDir, env.paths); !r) return r;
  auto lock = LockJob(jobDir);
  if (!lock) return fail(lock.error());
  auto read = readJob(jobDir, env.paths);
  if (!read) return fail(read.error());
  Job job = *read;
  // A job runs once: any other phase means it is not ready, is already under way or has ended.
  if (job.Phase != phase::kScheduled) return fail("not scheduled", ErrKind::NotReady);

  // Set once the switching phase is on disk and cleared once the done phase is; a failure in
  // between undoes the swap.
  bool rollbackArmed = false;
  Status result = [&]() -> Status {
    Bytes key = env.key;
    if (key.empty()) {
      auto k = decodeKey();
      if (!k) return fail(k.error());
      key = *k;
    }
    if (auto r = verifyArchive(jobDir, job, key); !r) return r;
    check("verified");

    const pid_t client = static_cast<pid_t>(job.ClientPID);
    for (Duration waited{0};; waited += env.appExitEvery) {
      // Signal 0 only asks whether the process exists. A pid of zero or less is skipped, since
      // kill would take it as a process group.
      if (client <= 0 || env.kill(client, 0) != 0) break;
      // The test comes after the probe, so the client gets a last look when time is up: with a 10
      // s limit and a 1 s step there are eleven probes and ten sleeps.
      if (waited >= env.appExitWait) {
        (void)setPhase(jobDir, job, phase::kFailed);
        (void)writeResult(jobDir, false);
        return fail("app still running");
      }
      env.sleep(env.appExitEvery);
    }
    check("app-closed");

    const std::string extracted = jobDir + "/extracted";
    // A directory that already exists is an error, so the candidate is never mixed with files from
    // an earlier unpacking.
    if (::mkdir(extracted.c_str(), 0700) != 0) return fail(Error::fromErrno(errno, "mkdir " + extracted));
    if (auto r = Extract(jobDir + "/release.tar.gz", extracted, job.Platform); !r) return r;
    const std::string candidate = extracted + "/" + bundleRoot(job.Platform);
    check("extracted");
    if (auto r = ValidateCandidate(env, candidate, job.Target.Version); !r) return r;
    check("validated");
    // The backup must exist before the phase says switching, because a rollback restores the
    // helper from this job directory.
    if (auto r = BackupHelper(env, jobDir); !r) return r;
    check("backed-up");

    // Written before anything outside the job directory changes. After a crash from here on,
    // RecoverRoot sees a phase it must finish or undo.
    if (auto r = setPhase(jobDir, job, phase::kSwitching); !r) return r;
    rollbackArmed = true;
    check("switching");
    // The copy of the candidate and its checks are the slow part of the swap; made
    // while the old service still runs, they keep the time without a service to
    // the renames and the helper installer. A failure here rolls back like any
    // other: the staging copy goes, and the service that never stopped stays.
    auto staged = stageCandidate(env, candidate, job.App, jobDir);
    if (!staged) return fail(staged.error());
    check("staged");
    if (auto r = StopService(env); !r) return r;
    check("service-stopped");
    const std::string previous = jobDir + "/previous-app";
    Status moved = ok();
    for (int i = 0; i < env.moveTries; ++i) {
      if (i > 0) env.sleep(env.moveEvery);
      // A rename keeps the old bundle whole under previous-app; from this moment
      // rollbackTransaction has something to put back.
      if (::rename(job.App.c_str(), previous.c_str()) == 0) {
        moved = ok();
        break;
      }
      moved = fail(Error::fromErrno(errno, "rename " + job.App));
    }
    if (!moved) return moved;
    check("app-moved");
    if (auto r = placeCandidate(*staged, job.App); !r) return r;
    if (auto r = syncDir(parentOf(job.App)); !r) return r;
    check("candidate-installed");
    if (auto r = setPhase(jobDir, job, phase::kHelper); !r) return r;
    check("helper");
    if (auto r = ActivateCandidate(env, candidate, job.App, jobDir, job.OwnerUID); !r) return r;
    check("activated");
    if (auto r = setPhase(jobDir, job, phase::kInstalled); !r) return r;
    check("installed");
    relaunchIfOwner(env, job);
    check("relaunched");

    bool ack = false;
    // Same shape as the wait for the client: the acknowledgement is checked once more after the
    // last sleep before giving up.
    for (Duration waited{0};; waited += env.ackEvery) {
      if (acked(jobDir, job)) {
        ack = true;
        break;
      }
      if (waited >= env.ackWait) break;
      env.sleep(env.ackEvery);
    }
    if (!ack) return fail("new app did not confirm startup");
    check("acked");
    // If this write fails, the rollback is still armed and the old bundle returns.
    if (auto r = setPhase(jobDir, job, phase::kDone); !r) return r;
    rollbackArmed = false;
    // The update already stands here, so a failure to write the result is reported but undoes
    // nothing.
    auto r = writeResult(jobDir, true, job.Target.Version);
    check("done");
    return r;
  }();

  if (result) return result;
  if (rollbackArmed) {
    (void)rollbackTransaction(env, jobDir, job, defaultRollbackOps(env, jobDir));
    relaunchIfOwner(env, job);
  }
  // Covers failures before the swap, where the phase is still scheduled. A rollback that stopped
  // early leaves switching, helper or installed, which must not be overwritten here or RecoverRoot
  // would delete the job with the old bundle in it.
  if (job.Phase == phase::kScheduled || job.Phase == phase::kFailed) {
    (void)setPhase(jobDir, job, phase::kFailed);
    (void)writeResult(jobDir, false);
    relaunchIfOwner(env, job);
  }
  return result;
}

Status RecoverRoot(const SystemEnv& env, const std::string& root) {
  // Only the configured updates root is accepted, since directories below it are deleted.
  if (root != env.paths.updatesRoot) return fail("unexpected recovery root", ErrKind::Refused);
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    // No root means no update was ever prepared, so there is nothing to recover.
    if (errno == ENOENT) return ok();
    return fail(Error::fromErrno(errno, "lstat " + root));
  }
  if (auto r = Protected(root, true); !r) return r;
  std::vector<std::string> jobs;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root, ec)) {
    const std::string name = e.path().filename().string();
    // Links are left out, so only real job directories are visited.
    if (name.starts_with("job-") && e.is_directory(ec) && !e.is_symlink(ec)) jobs.push_back(e.path().string());
  }
  if (ec) return fail(Error::fromErrno(ec.value(), "list " + root));
  std::sort(jobs.begin(), jobs.end());
  for (const auto& dir : jobs) {
    if (auto r = validJobDir(dir, env.paths); !r) return r;
    auto lock = LockJob(dir);
    // A job whose lock cannot be taken is skipped, for instance one that is still being applied.
    if (!lock) continue;
    auto job = readJob(dir, env.paths);
    Status rolled = ok();
    if (job && (job->Phase == phase::kSwitching || job->Phase == phase::kHelper || job->Phase == phase::kInstalled)) {
      // The new application had confirmed startup and only the done phase was missing, so the
      // update is kept.
      if (acked(dir, *job)) {
        (void)setPhase(dir, *job, phase::kDone);
      } else {
        rolled = rollbackTransaction(env, dir, *job, defaultRollbackOps(env, dir));
      }
    }
    lock->unlock();
    // Stops before the removal below, which would take previous-app with it; the directory stays
    // for the next attempt.
    if (!rolled) return rolled;
    // These phases need nothing more from the directory: either the job ended, perhaps just above,
    // or the swap had not begun. A job whose record cannot be read matches none of them and is
    // kept.
    if (job && (job->Phase == phase::kDone || job->Phase == phase::kFailed || job->Phase == phase::kDownload ||
                job->Phase == phase::kReady || job->Phase == phase::kScheduled)) {
      std::filesystem::remove_all(dir, ec);
    }
  }
  return ok();
}

Status WaitAndLaunch(const SystemEnv& env, const std::string& jobDir) {
  if (auto r = validJobDir(jobDir, env.paths); !r) return r;
  auto first = readJob(jobDir, env.paths);
  if (!first) return fail(first.error());
  const std::string app = first->App;
  bool launched = false;
  for (Duration waited{0}; waited < env.launchWait; waited += env.launchEvery) {
    // Read afresh on each round, because another process advances the phase. A failed read only
    // costs one round.
    auto job = readJob(jobDir, env.paths);
    if (job) {
      // The phase stays installed while the acknowledgement is awaited, so the flag keeps later
      // rounds from launching the application again.
      if (job->Phase == phase::kInstalled && !launched) {
        launched = true;
        if (auto r = LaunchUserApp(env, app); !r) return r;
      } else if (job->Phase == phase::kDone) {
        return ok();
      } else if (job->Phase == phase::kFailed) {
        // The path is the same, but after a completed rollback it holds the old bundle again.
        return LaunchUserApp(env, app);
      }
    }
    env.sleep(env.launchEvery);
  }
  // Reached when neither done nor failed was seen within launchWait, even if the application was
  // launched.
  return fail("update timeout", ErrKind::Timeout);
}

}  // namespace vesk::desktopupdate
