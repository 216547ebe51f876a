// The scutil side of the DNS lease: the owning interactive session on a pipe,
// bounded one-shot reads, and the cache flush.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "core/netctl/system_dns.h"

namespace vesk::core {

namespace {

const std::vector<std::string>& scutilEnv() {
  static const std::vector<std::string> env{platform::kToolPATH, "LANG=C"};
  return env;
}

// Writes everything to a pipe. A session that has gone away must give an
// error here, not a SIGPIPE that would end the whole service: the signal is
// blocked in this thread and a pending one taken back before unblocking.
Status writeAllNoSigpipe(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  bool wasPending = sigismember(&pendingBefore, SIGPIPE);
  int err = 0;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = errno;
      break;
    }
    data.remove_prefix(size_t(n));
  }
  if (err == EPIPE && !wasPending) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (err) return fail(Error::fromErrno(err, "write scutil input"));
  return ok();
}

// The session's process and its input. The process is reaped only under the
// lock, so a kill never reaches a recycled pid; the input is closed only when
// no write is using it, so a descriptor number is never reused under a writer.
struct ownerState {
  std::mutex mu;
  pid_t pid = -1;
  bool reaped = false;
  int input = -1;
  bool writing = false;
  bool closeWanted = false;
  std::shared_ptr<Event> done = std::make_shared<Event>();

  Status write(std::string_view data) {
    int fd;
    {
      std::lock_guard g(mu);
      if (input < 0 || closeWanted) return fail(Error::fromErrno(EPIPE, "write scutil input"));
      writing = true;
      fd = input;
    }
    Status st = writeAllNoSigpipe(fd, data);
    std::lock_guard g(mu);
    writing = false;
    if (closeWanted && input >= 0) {
      ::close(input);
      input = -1;
    }
    return st;
  }
  void closeInput() {
    std::lock_guard g(mu);
    if (input < 0) return;
    if (writing) {
      closeWanted = true;
      return;
    }
    ::close(input);
    input = -1;
  }
  void kill() {
    std::lock_guard g(mu);
    if (!reaped && pid > 0) ::kill(pid, SIGKILL);
  }
  void waitExit() {
    siginfo_t info{};
    while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard g(mu);
      int st;
      while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
      }
      reaped = true;
    }
    done->fire();
  }
};

}  // namespace

darwinDNSTools darwinDNSTools::from(const platform::Paths& paths) {
  return {paths.scutil, paths.dscacheutil, paths.killall, platform::systemToolRunner()};
}

Result<darwinDNSOwner> openDarwinDNSOwner(const darwinDNSTools& tools) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) < 0) return fail(Error::fromErrno(errno, "scutil input pipe"));
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGTERM, SIGINT, SIGHUP}) sigaddset(&defaults, s);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv{const_cast<char*>(tools.scutil.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : scutilEnv()) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, tools.scutil.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[0]);
  if (err != 0) {
    ::close(fds[1]);
    return fail(Error::fromErrno(err, "fork/exec " + tools.scutil));
  }
  auto st = std::make_shared<ownerState>();
  st->pid = pid;
  st->input = fds[1];
  std::thread([st] { st->waitExit(); }).detach();

  darwinDNSOwner o;
  o.write = [st](std::string_view d) { return st->write(d); };
  o.closeInput = [st] { st->closeInput(); };
  o.kill = [st] { st->kill(); };
  o.done = st->done;
  return o;
}

Result<std::string> boundedDarwinDNSCommand(Duration limit, platform::ToolRequest cmd, const platform::ToolRunner& run) {
  struct shared {
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;
    Result<std::string> res;
  };
  auto sh = std::make_shared<shared>();
  const std::string path = cmd.path;
  cmd.limit = limit;
  cmd.drain = kDNSOutputDrain;
  Context ctx = Context().withTimeout(limit);
  TimePoint until = SteadyClock::now() + limit;
  std::thread([sh, cmd = std::move(cmd), run, ctx] {
    Result<std::string> out;
    auto r = run ? run(ctx, cmd) : Result<platform::ToolResult>(fail(Error("no tool runner")));
    if (!r) {
      out = fail(r.error());
    } else if (auto st = r->check(cmd.path); !st) {
      out = fail(st.error());
    } else {
      out = std::move(r->out);
    }
    {
      std::lock_guard g(sh->mu);
      sh->res = std::move(out);
      sh->finished = true;
    }
    sh->cv.notify_all();
  }).detach();
  std::unique_lock lk(sh->mu);
  if (!sh->cv.wait_until(lk, until, [&] { return sh->finished; })) {
    Error e = Error::timeout("context deadline exceeded");
    return fail(e.wrap(strf("%s: %s", path, e.message())));
  }
  return std::move(sh->res);
}

Result<std::string> readDarwinDNSKey(const darwinDNSTools& tools, const std::string& key) {
  platform::ToolRequest req;
  req.path = tools.scutil;
  req.env = scutilEnv();
  req.input = "show " + key + "\n";
  return boundedDarwinDNSCommand(kDNSReadLimit, std::move(req), tools.run);
}

Result<std::string> readDarwinDNS(const darwinDNSTools& tools) {
  platform::ToolRequest req;
  req.path = tools.scutil;
  req.args = {"--dns"};
  req.env = scutilEnv();
  return boundedDarwinDNSCommand(kDNSReadLimit, std::move(req), tools.run);
}

void flushSystemDNS(const darwinDNSTools& tools) {
  platform::ToolRequest cache;
  cache.path = tools.dscacheutil;
  cache.args = {"-flushcache"};
  (void)boundedDarwinDNSCommand(kDNSFlushLimit, std::move(cache), tools.run);
  platform::ToolRequest responder;
  responder.path = tools.killall;
  responder.args = {"-HUP", "mDNSResponder"};
  (void)boundedDarwinDNSCommand(kDNSFlushLimit, std::move(responder), tools.run);
}

}  // namespace vesk::core
