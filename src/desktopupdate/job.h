// Job directories under the update root: the protected-path rule the privileged
// steps trust, preparing the root, locking a job, its record and the re-check of
// the staged release right before it is installed.
#pragma once

#include <span>
#include <string>
#include <sys/types.h>

#include "common/error.h"
#include "desktopupdate/manifest.h"
#include "desktopupdate/records.h"
#include "platform/paths.h"

namespace vesk::desktopupdate {

// Root-owned, not a link, not writable by group or others, of the expected kind
// (a file must be regular with one link). Anything else: "unprotected update path".
Status Protected(const std::string& path, bool dir);

// Makes the update root (0700) after checking the directories above it.
Status PrepareRoot(const std::string& root, const platform::Paths& paths = platform::Paths::production());
Status ProtectJob(const std::string& dir);
// A "job-" directory directly under the update root, both protected.
Status validJobDir(const std::string& dir, const platform::Paths& paths = platform::Paths::production());

// The job's exclusive lock, held until unlock() or destruction.
class JobLock {
 public:
  JobLock() = default;
  explicit JobLock(int fd) : fd_(fd) {}
  JobLock(JobLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  JobLock& operator=(JobLock&& o) noexcept;
  JobLock(const JobLock&) = delete;
  JobLock& operator=(const JobLock&) = delete;
  ~JobLock() { unlock(); }
  void unlock();
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Fails at once (never waits) when another holder has the lock.
Result<JobLock> LockJob(const std::string& dir);

// Reads "job.json": the file check's and the read's failures as they are, any
// decoding or content failure "invalid job".
Result<Job> readJob(const std::string& dir, const platform::Paths& paths = platform::Paths::production());
Status setPhase(const std::string& dir, Job& job, const std::string& phase);

// Whether the job's "ack.json" names its target version.
bool acked(const std::string& dir, const Job& job);

// Re-verifies the stored manifest against the job and the archive against the
// release. `key` is the release signing key.
Status verifyArchive(const std::string& dir, const Job& job, std::span<const uint8_t> key);
Status verifyArchive(const std::string& dir, const Job& job);

// Copies into a new file (it must not exist) with exactly `perm`, which may not
// be group- or other-writable. A destination that existed is left alone; one this
// call created is removed on failure.
Status copyFile(const std::string& src, const std::string& dst, mode_t perm);

}  // namespace vesk::desktopupdate
