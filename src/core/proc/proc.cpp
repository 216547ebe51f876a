#include "core/proc/proc.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/format.h"
#include "common/task_group.h"

namespace vesk::core {

namespace {

bool isXrayLabel(const std::string& label) { return label == kLabelXray || label == kLabelXrayCheck; }

std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

const std::vector<std::string>& fixedCoreEnvironment() {
  static const std::vector<std::string> env = {
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
      "LANG=C",
      "HOME=/var/empty",
      "TMPDIR=/private/tmp",
  };
  return env;
}

Proc::Proc(std::string name, platform::Child child)
    : Name(std::move(name)), child_(std::move(child)), pid_(child_.pid()) {}

Proc::~Proc() {
  if (!waiter_.joinable()) return;
  // An owner that forgot to stop its core must not leave it running.
  if (waiter_.get_id() != std::this_thread::get_id() && !done_->fired()) child_.signal(SIGKILL);
  // The last owner may let go from a Done() callback, on the waiter itself; the
  // waiter touches nothing of this object after firing, and the reaper joins it.
  joinOrReap(waiter_);
}

std::optional<Error> Proc::err() const {
  std::lock_guard g(mu_);
  if (!status_) return std::nullopt;
  return status_->err();
}

std::optional<int> Proc::exitCode() const {
  std::lock_guard g(mu_);
  if (!status_) return std::nullopt;
  return status_->code;
}

void Proc::waitLoop() {
  std::string partial;
  auto feed = [&](std::string_view data) {
    partial.append(data);
    size_t nl;
    while ((nl = partial.find('\n')) != std::string::npos) {
      Out.Write(std::string_view(partial).substr(0, nl));
      partial.erase(0, nl + 1);
    }
    // A line without an end that grows without bound is kept in pieces.
    if (partial.size() > 64 * 1024) {
      Out.Write(partial);
      partial.clear();
    }
  };

  bool outOpen = child_.out() >= 0;
  bool exited = false;
  // Without a pollable exit handle the exit is only waited for once the output
  // has ended (blocking reap below).
  const bool watchExit = child_.exitFd() >= 0;
  std::optional<TimePoint> drainUntil;
  char buf[8192];
  while (outOpen || (!exited && watchExit)) {
    if (exited && SteadyClock::now() >= *drainUntil) break;
    pollfd p[2];
    int n = 0, iOut = -1, iExit = -1;
    if (outOpen) { iOut = n; p[n++] = {child_.out(), POLLIN, 0}; }
    if (!exited && watchExit) { iExit = n; p[n++] = {child_.exitFd(), POLLIN, 0}; }
    int timeout = -1;
    if (drainUntil) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*drainUntil - SteadyClock::now()).count();
      timeout = int(std::max<int64_t>(0, left)) + 1;
    }
    int r = ::poll(p, nfds_t(n), timeout);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (iOut >= 0 && p[iOut].revents) {
      ssize_t got = ::read(child_.out(), buf, sizeof buf);
      if (got > 0) feed(std::string_view(buf, size_t(got)));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN)) outOpen = false;
    }
    if (iExit >= 0 && p[iExit].revents) {
      if (auto st = child_.tryReap()) {
        std::lock_guard g(mu_);
        status_ = *st;
        exited = true;
        drainUntil = SteadyClock::now() + kProcDrainLimit;
      }
    }
  }
  if (!exited) {
    auto st = child_.reap();
    std::lock_guard g(mu_);
    status_ = st;
  }
  if (!partial.empty()) Out.Write(partial);
  child_.closeOut();
  std::shared_ptr<Event> done = done_;
  done->fire();
}

void Proc::Stop(Duration grace) {
  std::call_once(once_, [&] {
    if (done_->fired()) return;
    child_.signal(SIGTERM);
    if (done_->wait(Context().withTimeout(grace))) return;
    child_.signal(SIGKILL);
    // SIGKILL cannot be refused: the exit and the last output follow within the
    // drain limit. Only a process stuck in the kernel outlasts this bound, and
    // then the caller is not held with it; the waiter still reaps it later.
    done_->wait(Context().withTimeout(kProcKillWait));
  });
}

Result<std::shared_ptr<Proc>> startProcAs(const std::string& label, const std::string& path,
                                          const std::vector<std::string>& args,
                                          const std::vector<std::string>& extraEnv, const std::string& input,
                                          const std::optional<ProcessIdentity>& identity) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail(Error(kErrCoreMissingPrefix + label));

  std::vector<std::string> env = fixedCoreEnvironment();
  for (const auto& e : extraEnv) {
    // The asset directory must be absolute: the core runs in its own directory
    // and must never be pointed at files relative to it.
    bool allowed = isXrayLabel(label) && e.size() > 20 && e.starts_with("XRAY_LOCATION_ASSET=/");
    if (!allowed) return fail(Error(kErrBadCoreEnv));
    env.push_back(e);
  }

  std::optional<platform::SpawnIdentity> as;
  if (label == kLabelSingBox && !identity) {
    // sing-box creates the adapter and routes: it runs as the service.
  } else if (isXrayLabel(label) && identity && identity->UID != 0) {
    as = platform::SpawnIdentity{identity->UID, identity->GID};
  } else {
    return fail(Error(kErrXrayIdentity));
  }

  platform::SpawnOptions opt;
  opt.path = path;
  opt.args = args;
  opt.env = std::move(env);
  opt.dir = dirOf(path);
  opt.input = input;
  opt.identity = as;
  opt.output = platform::OutputMode::Combined;
  auto child = platform::spawn(opt);
  if (!child) return fail(child.error());

  std::shared_ptr<Proc> p(new Proc(label, std::move(*child)));
  p->waiter_ = std::jthread([raw = p.get()] { raw->waitLoop(); });
  return p;
}

}  // namespace vesk::core
