/*
 * Checks a job's location and guards it with a file lock. PrepareRoot comes first, since
 * validJobDir and ProtectJob rely on directories that already exist and pass Protected. LockJob
 * then opens a lock file inside the job directory and hands the descriptor to a JobLock, which
 * owns it from then on.
 */
#include "desktopupdate/job_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "desktopupdate/protected.h"

namespace vesk::desktopupdate {

Status PrepareRoot(const std::string& root, const platform::Paths& paths) {
  if (root != paths.updatesRoot || ::geteuid() != 0) return fail("invalid root", ErrKind::Refused);
  // The parents are checked before mkdir, so nothing is created under a directory that fails the
  // rule.
  for (const auto* d : {&paths.library, &paths.appSupport, &paths.supportDir}) {
    if (auto p = Protected(*d, true); !p) return p;
  }
  // An existing root is accepted here because Protected below judges it like a new one.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno(errno, "mkdir " + root));
  }
  return Protected(root, true);
}

Status ProtectJob(const std::string& dir) { return Protected(dir, true); }

Status validJobDir(const std::string& dir, const platform::Paths& paths) {
  const std::string prefix = paths.updatesRoot + "/";
  if (!dir.starts_with(prefix)) return fail("unexpected job directory", ErrKind::Refused);
  // With a root of /u, "/u/job-1" leaves the name "job-1" and passes, while "/u/job-1/x" is
  // refused for its slash.
  std::string_view name = std::string_view(dir).substr(prefix.size());
  if (!name.starts_with("job-") || name.find('/') != std::string_view::npos) {
    return fail("unexpected job directory", ErrKind::Refused);
  }
  if (auto p = Protected(paths.updatesRoot, true); !p) return p;
  return Protected(dir, true);
}

JobLock& JobLock::operator=(JobLock&& o) noexcept {
  if (this != &o) {
    // Our own lock is released before the other is taken over; the self check keeps a
    // self-assignment from dropping it.
    unlock();
    fd_ = std::move(o.fd_);
  }
  return *this;
}

void JobLock::unlock() {
  if (!fd_) return;
  ::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

Result<JobLock> LockJob(const std::string& dir) {
  const std::string path = dir + "/apply.lock";
  // O_NOFOLLOW makes a link at this path an error, and O_CLOEXEC keeps executed tools from
  // inheriting the descriptor and with it the lock.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::fromErrno(errno, "lock " + path));
  return JobLock(fd.release());
}

}  // namespace vesk::desktopupdate
