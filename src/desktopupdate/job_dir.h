// Job directories under the update root: preparing the root, the rule a job
// directory's place and name follow, and the job's exclusive lock.
#pragma once

#include <string>

#include "common/error.h"
#include "common/unique_fd.h"
#include "platform/paths.h"

namespace vesk::desktopupdate {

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
  JobLock(JobLock&& o) noexcept = default;
  JobLock& operator=(JobLock&& o) noexcept;
  ~JobLock() { unlock(); }
  void unlock();
  bool held() const { return fd_.valid(); }

 private:
  UniqueFd fd_;
};

// Fails at once (never waits) when another holder has the lock.
Result<JobLock> LockJob(const std::string& dir);

}  // namespace vesk::desktopupdate
