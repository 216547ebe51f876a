/*
 * Forks a child, builds the requested login world around it, runs the caller's function there and
 * gathers its output, errors and exit status through two pipes. The set-up follows a strict order:
 * private namespace, mounts and files while still root, then the switch to the chosen user. A step
 * that fails ends the child with a message, which the parent sees as status 120.
 */
#include "session_world.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vesk::session::testing {

namespace {

// _exit skips the exit handlers and stdio buffers that the child inherited from the test program.
[[noreturn]] void die(const char* what) {
  dprintf(2, "world set-up: %s: %s\n", what, std::strerror(errno));
  _exit(120);
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) die(path.c_str());
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) die(path.c_str());
  // The mode given to open is narrowed by the umask, so it is set again exactly; the child must
  // still read the file after it stops being root.
  if (::fchmod(fd, mode) != 0) die(path.c_str());
  ::close(fd);
}

void copyFile(const std::string& from, const std::string& to, uid_t owner, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) die(from.c_str());
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0700);
  if (out < 0) die(to.c_str());
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) die("read");
    if (n == 0) break;
    if (::write(out, buf, n) != n) die("write");
  }
  // chown clears set-user-ID, so the mode comes last.
  if (::fchown(out, owner, owner) != 0 || ::fchmod(out, mode) != 0) die(to.c_str());
  ::close(in);
  ::close(out);
}

void layOut(const World& w) {
  if (::unshare(CLONE_NEWNS) != 0) die("unshare");
  // A new namespace inherits mount propagation. Where "/" is shared, the mounts below would
  // otherwise appear on the host too.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) die("make / private");
  // No nosuid flag here, or the set-user-ID bit on the copied program would have no effect.
  if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) die("mount /run");
  if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/sessions", 0755) != 0) die("mkdir");

  // Without a session the child appears to belong to a service. With session "7" of user 1000 the
  // path becomes /user.slice/user-1000.slice/session-7.scope, whose name matches the record's file
  // name.
  std::string cgroup = "/system.slice/vesk-test.service";
  if (w.session) {
    const auto& s = *w.session;
    cgroup = "/user.slice/user-" + std::to_string(s.uid) + ".slice/session-" + s.name + ".scope";
    std::string rec = "UID=" + std::to_string(s.uid) + "\nUSER=user" + std::to_string(s.uid) +
                      "\nACTIVE=1\nSTATE=active\nTYPE=" + s.type + "\nCLASS=user\nREMOTE=" +
                      (s.remote ? "1" : "0") + "\n";
    if (!s.tty.empty()) rec += "TTY=" + s.tty + "\n";
    writeFile("/run/systemd/sessions/" + s.name, rec, 0644);
  }
  // Both the legacy systemd hierarchy and the unified one, whichever this host uses.
  writeFile("/run/cgroup-view", "1:name=systemd:" + cgroup + "\n0::" + cgroup + "\n", 0644);
  // /proc/self is the child itself, and execv keeps the process ID, so a program started by the
  // body sees this view as well.
  if (::mount("/run/cgroup-view", "/proc/self/cgroup", nullptr, MS_BIND, nullptr) != 0)
    die("bind /proc/self/cgroup");

  if (w.setuidOwner) copyFile(w.setuidProgram, kSetuidCopyPath, *w.setuidOwner, 04755);

  // Groups go first and the user last, because a process that has given up root may no longer
  // change its groups.
  if (::setgroups(0, nullptr) != 0) die("setgroups");
  if (::setresgid(w.uid, w.uid, w.uid) != 0) die("setresgid");
  if (::setresuid(w.uid, w.uid, w.uid) != 0) die("setresuid");
}

// Ends at end of file, which comes only when no write end is left open; runInWorld therefore
// closes its own copies before reading.
std::string drain(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    s.append(buf, static_cast<std::size_t>(n));
  }
  return s;
}

}  // namespace

ChildResult runInWorld(const World& world, const std::function<int(int)>& body) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    ::close(out[0]);
    ::close(err[0]);
    ::dup2(err[1], 2);
    layOut(world);
    _exit(body(out[1]));
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildResult r;
  // Standard error stays small (a failed set-up's one line), so reading the
  // outputs one after the other cannot stall the child.
  r.out = drain(out[0]);
  r.err = drain(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 gives 137.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

}  // namespace vesk::session::testing
