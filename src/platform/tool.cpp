/*
 * Runs an outside program to its end while collecting its two output streams. A single poll loop
 * in runTool watches both pipes, the child's exit descriptor and an eventfd that the context's end
 * writes to, so one thread serves them all. A non-zero exit still comes back as a result;
 * ToolResult::check turns it into an error, and toolOutput joins the two steps for callers that
 * only want standard output.
 */
#include "platform/tool.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/format.h"
#include "common/unique_fd.h"

namespace vesk::platform {

namespace {

// How long output may still be collected after the tool has exited (children of
// the tool may hold the pipes open).
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

// Wakes the run's poll when its context ends.
struct EventFd {
  // Non-blocking, so neither the callback that writes it nor the poll loop that empties it can get
  // stuck.
  UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void notify() const {
    uint64_t one = 1;
    ssize_t n = ::write(fd.get(), &one, sizeof one);
    (void)n;
  }
};

// Reads what is available; false at end of file or error.
bool readSome(int fd, std::string& into) {
  char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) return false;
  // Past the cap, output is still read but thrown away; otherwise the tool would block on a full
  // pipe and never exit.
  if (into.size() < kMaxToolOutput) into.append(buf, std::min(size_t(n), kMaxToolOutput - into.size()));
  return true;
}

// Milliseconds for poll, with 1 added because the conversion truncates: 0.4 ms left gives 1, not
// 0, which would make the loop spin until the deadline. The upper cap keeps the value within int.
int msUntil(TimePoint t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now()).count();
  if (left < 0) return 0;
  return left > 1000000 ? 1000000 : int(left) + 1;
}

}  // namespace

Status ToolResult::check(const std::string& path) const {
  auto e = status.err();
  if (!e) return ok();
  std::string detail;
  // The end of standard error is kept, at most 512 bytes, as the last lines usually say why a tool
  // failed.
  std::string tail = err.size() > 512 ? err.substr(err.size() - 512) : err;
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == ' ')) tail.pop_back();
  if (!tail.empty()) detail = ": " + tail;
  return fail(e->wrap(strf("%s: %s%s", path, e->message(), detail)));
}

Result<ToolResult> runTool(const Context& parent, const ToolRequest& req) {
  Context ctx = req.limit > Duration::zero() ? parent.withTimeout(req.limit) : parent.withCancel();
  // A context that has already ended is reported before anything is started.
  if (auto e = ctx.err()) return fail(e->wrap(strf("%s: %s", req.path, e->message())));

  SpawnOptions opt;
  opt.path = req.path;
  opt.args = req.args;
  opt.env = req.env.empty() ? std::vector<std::string>{kToolPATH} : req.env;
  opt.dir = req.dir;
  opt.input = req.input;
  opt.identity = req.identity;
  // Gives the tool a process group of its own, so that signalGroup reaches its helpers without
  // hitting this process.
  opt.newSession = true;
  opt.output = OutputMode::Separate;
  auto child = spawn(opt);
  if (!child) {
    ctx.cancel();
    return fail(child.error());
  }

  EventFd wake;
  auto reg = ctx.onDone([&wake] { wake.notify(); });

  ToolResult res;
  bool outOpen = true, errOpen = true, exited = false, killed = false;
  std::optional<TimePoint> drainUntil;
  // Without an exit descriptor the loop ends once both pipes close, and the status comes from the
  // reap after it.
  const bool watchExit = child->exitFd() >= 0;
  while (outOpen || errOpen || (!exited && watchExit)) {
    if (!killed && ctx.done()) {
      // The whole group goes, so helpers the tool started cannot keep running.
      child->signalGroup(SIGKILL);
      child->signal(SIGKILL);
      killed = true;
    }
    // After the exit, pipes held open by the tool's children can delay the result only until
    // drainUntil.
    if (exited && (!drainUntil || SteadyClock::now() >= *drainUntil)) break;
    pollfd p[4];
    int n = 0;
    int iOut = -1, iErr = -1, iExit = -1;
    if (outOpen) { iOut = n; p[n++] = {child->out(), POLLIN, 0}; }
    if (errOpen) { iErr = n; p[n++] = {child->err(), POLLIN, 0}; }
    if (!exited && watchExit) { iExit = n; p[n++] = {child->exitFd(), POLLIN, 0}; }
    int iWake = n;
    p[n++] = {wake.fd.get(), POLLIN, 0};
    int timeout = drainUntil ? msUntil(*drainUntil) : -1;
    int r = ::poll(p, nfds_t(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    // Any event leads to a read, since a closed pipe may report POLLHUP without POLLIN, and only
    // reading the end of file clears outOpen.
    if (iOut >= 0 && p[iOut].revents) outOpen = readSome(child->out(), res.out);
    if (iErr >= 0 && p[iErr].revents) errOpen = readSome(child->err(), res.err);
    if (iExit >= 0 && p[iExit].revents) {
      if (auto st = child->tryReap()) {
        res.status = *st;
        exited = true;
        drainUntil = SteadyClock::now() + (req.drain > Duration::zero() ? req.drain : kDrainAfterExit);
      }
    }
    if (p[iWake].revents) {
      uint64_t v;
      ssize_t rd = ::read(wake.fd.get(), &v, sizeof v);
      (void)rd;
    }
  }
  reg.reset();
  if (!exited) res.status = child->reap();
  if (killed) {
    Error e = ctx.errOrCanceled();
    // The caller's own cancellation stays a cancellation; our limit is a time-out.
    if (parent.done()) e = parent.errOrCanceled();
    return fail(e.wrap(strf("%s: %s", req.path, e.message())));
  }
  ctx.cancel();
  return res;
}

ToolRunner systemToolRunner() { return runTool; }

Result<std::string> toolOutput(const ToolRunner& run, const Context& ctx, const ToolRequest& req) {
  auto r = run(ctx, req);
  if (!r) return fail(r.error());
  if (auto st = r->check(req.path); !st) return fail(st.error());
  return std::move(r->out);
}

}  // namespace vesk::platform
