// The running processes with the executable each one runs, and a handle that
// stays bound to one process while it is signalled and waited for. On macOS the
// executable comes from libproc's proc_pidpath; the Linux form reads
// /proc/PID/exe and holds the process through a pidfd, so a pid recycled after
// the list was read is never signalled.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace vesk::platform {

struct ProcessInfo {
  pid_t pid = 0;
  // The executable's path. An executable removed or replaced since the process
  // started keeps the path it was started from (Linux marks it " (deleted)";
  // that mark is taken off and `replaced` set instead).
  std::string exePath;
  bool replaced = false;
  // The user the process runs as: its real and effective user ids when the two
  // agree, kNoUser when they differ or cannot be read.
  uid_t uid = kNoUser;
  static constexpr uid_t kNoUser = static_cast<uid_t>(-1);
};

// The executable of one process; nullopt when the process is gone, has no
// executable (a kernel thread) or cannot be inspected.
std::optional<ProcessInfo> processInfo(pid_t pid);

// Every process whose executable can be read. Processes that end while the list
// is read are left out.
std::vector<ProcessInfo> listProcesses();

// One process, held so that signals reach it and no later owner of its pid.
class ProcessHandle {
 public:
  // Fails when the process has already gone.
  static Result<ProcessHandle> open(pid_t pid);

  pid_t pid() const { return pid_; }
  // False once the process has ended (or the signal was refused).
  bool signal(int sig) const;
  // Waits up to `limit` for the process to end; true when it has.
  bool waitGone(std::chrono::milliseconds limit) const;

 private:
  pid_t pid_ = -1;
  UniqueFd fd_;
};

}  // namespace vesk::platform
