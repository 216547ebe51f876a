/*
 * Starts programs with fork and execve and gives the caller a Child that owns the pid, the pidfd
 * and the parent's pipe ends. spawn prepares the argument arrays and descriptors, forks, then
 * waits on an error pipe: end of file means the program was started, a ChildFailure record says
 * which step failed. From then on the caller signals and reaps through the Child. The first reap
 * stores the result in reaped_ and status_, and later reaps return that stored result.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "common/format.h"

#ifndef CLOSE_RANGE_CLOEXEC
// With this flag close_range marks descriptors instead of closing them at once, so the child can
// still report a later failure through failW until execve succeeds.
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace vesk::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGQUIT: return "quit";
    case SIGABRT: return "aborted";
    case SIGSEGV: return "segmentation fault";
    case SIGPIPE: return "broken pipe";
    case SIGBUS: return "bus error";
    case SIGILL: return "illegal instruction";
    case SIGFPE: return "floating point exception";
    default: return nullptr;
  }
}

// For CLD_EXITED the value is the exit code, otherwise it is the signal number. An exit with 2
// gives code 2; a SIGKILL gives code -1 and signal 9.
ExitStatus fromWait(int how, int value) {
  ExitStatus s;
  if (how == CLD_EXITED) {
    s.code = value;
  } else {
    s.code = -1;
    s.signal = value;
  }
  return s;
}

// Stages the child reports through the error pipe when it cannot exec.
constexpr int kStageIdentity = 1;
constexpr int kStageDir = 2;
constexpr int kStageExec = 3;
constexpr int kStageIO = 4;
constexpr int kStageSession = 5;

// Crosses the error pipe as raw bytes, which works because both ends are the same program image.
// It is far below PIPE_BUF, so the parent gets it whole.
struct ChildFailure {
  int stage;
  int err;
};

// Runs in the forked child. errno is captured before write can change it, and _exit skips the exit
// handlers and stdio buffers copied from the parent.
[[noreturn]] void childFail(int fd, int stage) {
  ChildFailure f{stage, errno};
  ssize_t n = ::write(fd, &f, sizeof f);
  (void)n;
  _exit(127);
}

}  // namespace

std::string ExitStatus::text() const {
  if (code >= 0) return strf("exit status %d", code);
  if (const char* n = signalName(signal)) return strf("signal: %s", n);
  return strf("signal: %d", signal);
}

std::optional<Error> ExitStatus::err() const {
  if (code == 0) return std::nullopt;
  return Error(text());
}

// The members already hold their defaults, so the reset() inside the assignment finds nothing to
// close or kill.
Child::Child(Child&& o) noexcept { *this = std::move(o); }

// The old child goes first, which may kill it and wait for it. The source is then emptied so that
// its destructor touches neither the descriptors nor the pid now held here.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    reset();
    pid_ = o.pid_;
    pidfd_ = o.pidfd_;
    in_ = o.in_;
    out_ = o.out_;
    err_ = o.err_;
    reaped_ = o.reaped_;
    status_ = o.status_;
    o.pid_ = -1;
    o.pidfd_ = o.in_ = o.out_ = o.err_ = -1;
    o.reaped_ = false;
  }
  return *this;
}

Child::~Child() { reset(); }

void Child::reset() noexcept {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  // No zombie outlives its handle, and no destructor waits on a child that is
  // still running: an owner that let go without stopping it loses it here.
  if (pid_ > 0 && !reaped_) {
    if (!tryReap()) {
      // SIGKILL cannot be caught or ignored, so the blocking reap that follows is waiting for an
      // end already ordered. The pidfd stays open until afterwards because signal() prefers it.
      signal(SIGKILL);
      reap();
    }
  }
  closeFd(pidfd_);
  pid_ = -1;
}

void Child::release() noexcept {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
  // Without a pid, the later reset() skips its kill and reap.
  pid_ = -1;
}

void Child::closeIn() { closeFd(in_); }
void Child::closeOut() { closeFd(out_); }
void Child::closeErr() { closeFd(err_); }

bool Child::signal(int sig) const {
  // After the child is reaped a pidfd send fails instead of reaching a new owner of the pid. The
  // kill() fallback serves when no pidfd could be opened, and needs the reaped_ check for the same
  // protection.
  if (pidfd_ >= 0) return ::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0;
  if (pid_ > 0 && !reaped_) return ::kill(pid_, sig) == 0;
  return false;
}

bool Child::signalGroup(int sig) const {
  if (pid_ <= 0 || reaped_) return false;
  // A negative pid addresses the group with that number, which exists when the child leads its own
  // group, as it does after setsid().
  return ::kill(-pid_, sig) == 0;
}

std::optional<ExitStatus> Child::tryReap() {
  if (reaped_) return status_;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, pid_, &info, WEXITED | WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    // ECHILD: someone else reaped it; report it as gone.
    reaped_ = true;
    status_ = ExitStatus{};
    return status_;
  }
  // With WNOHANG, waitid also returns 0 when the child is still running. The zeroed si_pid is what
  // tells that case from an exit.
  if (info.si_pid == 0) return std::nullopt;
  reaped_ = true;
  status_ = fromWait(info.si_code, info.si_status);
  return status_;
}

ExitStatus Child::reap() {
  if (reaped_) return status_;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, pid_, &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  reaped_ = true;
  // A failed wait yields the default status, code -1 and signal 0, so an unknown end never counts
  // as success.
  status_ = r < 0 ? ExitStatus{} : fromWait(info.si_code, info.si_status);
  return status_;
}

Result<Child> spawn(const SpawnOptions& opt) {
  auto startErr = [&](int err) {
    return Error::fromErrno(err, "fork/exec " + opt.path);
  };

  // Everything the child needs is prepared before fork(): after it, only
  // async-signal-safe calls are allowed in the child.
  std::vector<char*> argv;
  // The arrays borrow their pointers from opt. They stay valid in the child because fork copies
  // the memory they point to.
  argv.push_back(const_cast<char*>(opt.path.c_str()));
  for (const auto& a : opt.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : opt.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const char* dir = opt.dir.empty() ? nullptr : opt.dir.c_str();

  int inFd = -1, inW = -1, outR = -1, outW = -1, errR = -1, errW = -1, nullFd = -1;
  int failR = -1, failW = -1;
  // Descriptors not yet opened are -1 and are skipped, so this can run after any failed step.
  // Callers save errno first, since close may overwrite it.
  auto cleanup = [&] {
    for (int* fd : {&inFd, &inW, &outR, &outW, &errR, &errW, &nullFd, &failR, &failW}) closeFd(*fd);
  };

  nullFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nullFd < 0) {
    int e = errno;
    cleanup();
    return fail(startErr(e));
  }
  if (opt.input) {
    // A memory file holds the whole input, so a child that reads it late or
    // not at all never blocks us the way a full pipe would.
    inFd = ::memfd_create("vesk-stdin", MFD_CLOEXEC);
    if (inFd < 0) {
      int e = errno;
      cleanup();
      return fail(startErr(e));
    }
    // write may take only part of the input, so the loop advances by what was accepted. It leaves
    // the offset at the end, and without the rewind after it the child would see an empty input.
    const char* p = opt.input->data();
    size_t left = opt.input->size();
    while (left > 0) {
      ssize_t n = ::write(inFd, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        int e = errno;
        cleanup();
        return fail(startErr(e));
      }
      p += n;
      left -= size_t(n);
    }
    ::lseek(inFd, 0, SEEK_SET);
  }
  int fds[2];
  // Input from memory wins over inputPipe: with both set no pipe is made and Child::in() stays -1.
  if (opt.inputPipe && !opt.input) {
    if (::pipe2(fds, O_CLOEXEC) < 0) {
      int e = errno;
      cleanup();
      return fail(startErr(e));
    }
    inFd = fds[0];
    inW = fds[1];
  }
  if (opt.output != OutputMode::Discard) {
    if (::pipe2(fds, O_CLOEXEC) < 0) {
      int e = errno;
      cleanup();
      return fail(startErr(e));
    }
    outR = fds[0];
    outW = fds[1];
  }
  if (opt.output == OutputMode::Separate) {
    if (::pipe2(fds, O_CLOEXEC) < 0) {
      int e = errno;
      cleanup();
      return fail(startErr(e));
    }
    errR = fds[0];
    errW = fds[1];
  }
  // Close-on-exec is what makes this pipe report success: a working execve closes the child's
  // write end without a byte written.
  if (::pipe2(fds, O_CLOEXEC) < 0) {
    int e = errno;
    cleanup();
    return fail(startErr(e));
  }
  failR = fds[0];
  failW = fds[1];

  int stdinSrc = inFd >= 0 ? inFd : nullFd;
  int stdoutSrc = outW >= 0 ? outW : nullFd;
  // Without a pipe of its own, standard error follows standard output: into the shared pipe for
  // Combined, to /dev/null for Discard.
  int stderrSrc = errW >= 0 ? errW : stdoutSrc;
  bool setId = opt.identity.has_value();
  uid_t uid = setId ? opt.identity->uid : 0;
  gid_t gid = setId ? opt.identity->gid : 0;
  bool newSession = opt.newSession;

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return fail(startErr(e));
  }
  if (pid == 0) {
    // Child.
    sigset_t none;
    // Blocked and ignored signals would survive execve, so the program would inherit the service's
    // choices. Setting SIGKILL and SIGSTOP is refused by the kernel, and that result is ignored.
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    if (newSession && ::setsid() < 0) childFail(failW, kStageSession);
    if (::dup2(stdinSrc, 0) < 0 || ::dup2(stdoutSrc, 1) < 0 || ::dup2(stderrSrc, 2) < 0)
      childFail(failW, kStageIO);
    // Descriptors the service opened without close-on-exec must not leak into
    // the cores.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
    if (setId) {
      // The order matters: after setuid to an ordinary user the process may no longer change its
      // groups.
      if (::setgroups(0, nullptr) < 0 || ::setgid(gid) < 0 || ::setuid(uid) < 0)
        childFail(failW, kStageIdentity);
    }
    // Entering the directory after the identity change makes the kernel check access with the new
    // user's rights.
    if (dir && ::chdir(dir) < 0) childFail(failW, kStageDir);
    ::execve(argv[0], argv.data(), envp.data());
    childFail(failW, kStageExec);
  }

  // The parent's own write end must close before the read below, or end of file would never come
  // and spawn would hang. Closing outW and errW likewise lets readers of the output see its end.
  closeFd(failW);
  closeFd(outW);
  closeFd(errW);
  closeFd(inFd);
  closeFd(nullFd);
  ChildFailure f{};
  ssize_t n;
  do {
    n = ::read(failR, &f, sizeof f);
  } while (n < 0 && errno == EINTR);
  closeFd(failR);

  Child c;
  c.pid_ = pid;
  c.in_ = inW;
  c.out_ = outR;
  c.err_ = errR;
  inW = outR = errR = -1;
  // A full record means the child is on its way to _exit(127), so the reap is short and leaves no
  // zombie. The pipe ends close when c goes out of scope on return.
  if (n == sizeof f) {
    c.reap();
    std::string what = "fork/exec " + opt.path;
    if (f.stage == kStageIdentity) what = strf("fork/exec %s: set identity %d:%d", opt.path, uid, gid);
    if (f.stage == kStageDir) what = strf("chdir %s", opt.dir);
    return fail(Error::fromErrno(f.err, what));
  }
  // The child is not reaped yet, so the pid still names it even if it has already exited. If this
  // fails, pidfd_ is -1 and exitFd() cannot be polled.
  c.pidfd_ = int(::syscall(SYS_pidfd_open, pid, 0));
  return c;
}

}  // namespace vesk::platform
