/*
 * Reads processes from /proc and holds single ones through a pidfd. listProcesses walks the
 * numeric directories and asks processInfo for each, dropping those it cannot read. A pid from
 * that list may be reused later, so a caller opens a ProcessHandle before it signals or waits.
 */
#include "platform/procs.h"

#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vesk::platform {

namespace {

constexpr std::string_view kDeletedMark = " (deleted)";

// The whole name must be a positive number: "1234" passes, while "self", "12a", "0" and a value
// too large for pid_t do not.
std::optional<pid_t> parsePid(const std::string& name) {
  pid_t pid = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  if (ec != std::errc() || p != name.data() + name.size() || pid <= 0) return std::nullopt;
  return pid;
}

// The "Uid:" line of /proc/PID/status: real, effective, saved and file-system ids.
uid_t processUser(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream ids(line.substr(4));
    unsigned long real = 0, effective = 0;
    // A set-user-ID program started by user 1000 shows 1000 and 0, so it is reported as kNoUser.
    if (!(ids >> real >> effective) || real != effective) return ProcessInfo::kNoUser;
    return static_cast<uid_t>(real);
  }
  return ProcessInfo::kNoUser;
}

}  // namespace

std::optional<ProcessInfo> processInfo(pid_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink does not report truncation, so a completely filled buffer counts as a cut path and is
  // refused.
  if (n <= 0 || size_t(n) >= buf.size()) return std::nullopt;
  buf.resize(size_t(n));
  ProcessInfo info{pid, buf, false, processUser(pid)};
  // The kernel appends the mark to the path of an unlinked executable; a file
  // whose own name ends that way still has links, so the mark is only taken off
  // when the executable really has none.
  if (buf.size() > kDeletedMark.size() && buf.ends_with(kDeletedMark)) {
    struct stat st {};
    // stat through the /proc link reaches the running file itself, not a new file that now has the
    // same path.
    if (::stat(link.c_str(), &st) != 0) return std::nullopt;
    if (st.st_nlink == 0) {
      info.exePath = buf.substr(0, buf.size() - kDeletedMark.size());
      info.replaced = true;
    }
  }
  return info;
}

std::vector<ProcessInfo> listProcesses() {
  std::vector<ProcessInfo> out;
  std::error_code ec;
  // An error while reading the directory ends the loop, and the entries gathered so far are
  // returned.
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto pid = parsePid(it->path().filename().string());
    if (!pid) continue;
    if (auto info = processInfo(*pid)) out.push_back(std::move(*info));
  }
  return out;
}

Result<ProcessHandle> ProcessHandle::open(pid_t pid) {
  int fd = int(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return fail(Error::fromErrno(errno, "pidfd_open " + std::to_string(pid)));
  ProcessHandle h;
  h.pid_ = pid;
  h.fd_.reset(fd);
  return h;
}

bool ProcessHandle::signal(int sig) const {
  return fd_ && ::syscall(SYS_pidfd_send_signal, fd_.get(), sig, nullptr, 0) == 0;
}

bool ProcessHandle::waitGone(std::chrono::milliseconds limit) const {
  // An empty handle holds no process and counts as gone.
  if (!fd_) return true;
  // The deadline is fixed once, so interrupted polls do not extend the wait. A limit of zero still
  // polls once.
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd p {fd_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, int(std::max<int64_t>(0, left.count())));
    // A pidfd becomes readable when its process ends, so no reaping is needed and the process need
    // not be our child.
    if (r > 0) return true;
    if (r < 0 && errno == EINTR) continue;
    return false;
  }
}

}  // namespace vesk::platform
