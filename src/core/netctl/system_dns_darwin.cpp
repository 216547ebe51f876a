// The scutil side of the DNS lease: the owning interactive session on a pipe,
// bounded one-shot reads, and the cache flush.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/queue.h"
#include "common/task_group.h"
#include "platform/process.h"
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

// The session's process and its input. Kills and reaps are serialised, so a kill
// never reaches a recycled pid; the input is closed only when no write is using
// it, so a descriptor number is never reused under a writer. The task that waits
// for the exit belongs to this state: whoever lets go of the session last stops
// the process (if it still runs) and joins that task.
struct OwnerState {
  std::mutex mu;
  platform::Child child;
  bool writing = false;
  bool closeWanted = false;
  std::shared_ptr<Event> done = std::make_shared<Event>();
  std::jthread waiter;

  explicit OwnerState(platform::Child c) : child(std::move(c)) {}
  ~OwnerState() {
    kill();
    joinOrReap(waiter);
  }

  Status write(std::string_view data) {
    int fd;
    {
      std::lock_guard g(mu);
      if (child.in() < 0 || closeWanted) return fail(Error::fromErrno(EPIPE, "write scutil input"));
      writing = true;
      fd = child.in();
    }
    Status st = writeAllNoSigpipe(fd, data);
    std::lock_guard g(mu);
    writing = false;
    if (closeWanted) child.closeIn();
    return st;
  }
  void closeInput() {
    std::lock_guard g(mu);
    if (child.in() < 0) return;
    if (writing) {
      closeWanted = true;
      return;
    }
    child.closeIn();
  }
  void kill() {
    std::lock_guard g(mu);
    child.signal(SIGKILL);
  }
  // Reads the session's output up to its next complete answer. Only the lease's
  // start asks, from one task; the descriptor lives as long as this state.
  std::optional<std::string> answer(const Context& ctx, TimePoint until) {
    const int fd = child.out();
    if (fd < 0) return std::nullopt;
    for (;;) {
      if (size_t end = scutilAnswerEnd(unread); end != std::string::npos) {
        std::string got = unread.substr(0, end);
        unread.erase(0, end);
        return got;
      }
      // Short slices, so that the context's end is noticed within a few milliseconds.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
      if (left <= 0 || ctx.done()) return std::nullopt;
      struct pollfd p {fd, POLLIN, 0};
      int n = ::poll(&p, 1, int(std::min<int64_t>(left, 5)));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (n <= 0) continue;
      char buf[4096];
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;  // the session has gone
      unread.append(buf, size_t(got));
    }
  }
  std::string unread;
  // Waits for the exit without reaping, then reaps under the lock.
  void waitExit() {
    if (int efd = child.exitFd(); efd >= 0) {
      struct pollfd p {efd, POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else {
      siginfo_t info{};
      while (::waitid(P_PID, child.pid(), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
      }
    }
    {
      std::lock_guard g(mu);
      child.reap();
    }
    // A subscriber may let go of this state; the event is kept alive here.
    std::shared_ptr<Event> fired = done;
    fired->fire();
  }
};

// Helpers of bounded tool runs. A helper that overruns its limit is not waited
// for by its caller, but it stays owned: it is joined once it ends (as the next
// helper starts, or when the program ends).
TaskGroup& boundedHelpers() {
  static TaskGroup helpers;
  return helpers;
}

}  // namespace

DarwinDNSTools DarwinDNSTools::from(const platform::Paths& paths) {
  return {.scutil = paths.scutil,
          .dscacheutil = paths.dscacheutil,
          .killall = paths.killall,
          .run = platform::systemToolRunner()};
}

Result<darwinDNSOwner> openDarwinDNSOwner(const DarwinDNSTools& tools) {
  platform::SpawnOptions opt;
  opt.path = tools.scutil;
  opt.env = scutilEnv();
  opt.inputPipe = true;
  opt.output = platform::OutputMode::Combined;
  auto child = platform::spawn(opt);
  if (!child) return fail(child.error());
  auto st = std::make_shared<OwnerState>(std::move(*child));
  st->waiter = std::jthread([raw = st.get()] { raw->waitExit(); });

  darwinDNSOwner o;
  o.write = [st](std::string_view d) { return st->write(d); };
  o.closeInput = [st] { st->closeInput(); };
  o.kill = [st] { st->kill(); };
  o.answer = [st](const Context& ctx, TimePoint until) { return st->answer(ctx, until); };
  o.done = st->done;
  return o;
}

Result<std::string> boundedDarwinDNSCommand(Duration limit, platform::ToolRequest cmd, const platform::ToolRunner& run) {
  auto out = std::make_shared<BoundedQueue<Result<std::string>>>(1);
  const std::string path = cmd.path;
  cmd.limit = limit;
  cmd.drain = kDNSOutputDrain;
  const TimePoint until = SteadyClock::now() + limit;
  boundedHelpers().go([out, cmd = std::move(cmd), run, until](const Context& life) {
    const Context ctx = life.withDeadline(until);
    Result<std::string> res;
    auto r = run ? run(ctx, cmd) : Result<platform::ToolResult>(fail(Error("no tool runner")));
    if (!r) {
      res = fail(r.error());
    } else if (auto st = r->check(cmd.path); !st) {
      res = fail(st.error());
    } else {
      res = std::move(r->out);
    }
    out->tryPush(std::move(res));
  });
  auto got = out->pop(Context(), until);
  if (!got) {
    Error e = Error::timeout("context deadline exceeded");
    return fail(e.wrap(strf("%s: %s", path, e.message())));
  }
  return std::move(*got);
}

Result<std::string> readDarwinDNSKey(const DarwinDNSTools& tools, const std::string& key) {
  platform::ToolRequest req;
  req.path = tools.scutil;
  req.env = scutilEnv();
  req.input = "show " + key + "\n";
  return boundedDarwinDNSCommand(kDNSReadLimit, std::move(req), tools.run);
}

Result<std::string> readDarwinDNS(const DarwinDNSTools& tools) {
  platform::ToolRequest req;
  req.path = tools.scutil;
  req.args = {"--dns"};
  req.env = scutilEnv();
  return boundedDarwinDNSCommand(kDNSReadLimit, std::move(req), tools.run);
}

void flushSystemDNS(const DarwinDNSTools& tools) {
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
