/*
 * Finds processes that still run the given programs as the expected user and ends them, first with
 * SIGTERM and then with SIGKILL. A candidate from the process list is opened as a handle and then
 * looked up again, so only a process that still matches while held becomes a target. The targets
 * are all signalled before the first wait, so they share one grace period instead of each using up
 * its own.
 */
#include "service/leftovers.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

#include "core/proc/cores.h"

namespace vesk::service {

namespace {

// Paths in the process table have their links resolved, so an unresolved directory would match
// nothing. If realpath fails, the name is kept as given. The buffer is allocated by realpath,
// hence the free.
std::string resolvedDir(const std::string& dir) {
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) return dir;
  std::string out = real;
  ::free(real);
  return out;
}

struct Target {
  platform::ProcessHandle handle;
  std::string exePath;
  bool replaced = false;
};

// Path and uid must match within the same entry: with an owner of 501, the Xray path running as
// root is not a match. This process itself and processes of unknown user are left out.
bool isProgram(const std::vector<LeftoverProgram>& programs, const platform::ProcessInfo& p) {
  if (p.pid == ::getpid() || p.uid == platform::ProcessInfo::kNoUser) return false;
  return std::any_of(programs.begin(), programs.end(),
                     [&](const LeftoverProgram& l) { return l.path == p.exePath && l.runsAs == p.uid; });
}

// Without a slash, rfind gives npos, and npos + 1 wraps to 0, so the whole string is returned.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

}  // namespace

std::vector<LeftoverProgram> leftoverPrograms(const std::string& coreDir, uid_t owner) {
  const std::string dir = resolvedDir(coreDir);
  return {{core::xrayProgram(dir), owner}, {core::singBoxProgram(dir), 0}};
}

int stopLeftovers(const std::vector<LeftoverProgram>& programs, const std::shared_ptr<logx::Logger>& log,
                  const LeftoverSeams& seams) {
  std::vector<Target> targets;
  for (const auto& p : seams.list()) {
    if (!isProgram(programs, p)) continue;
    auto handle = platform::ProcessHandle::open(p.pid);
    if (!handle) continue;  // already gone
    auto again = seams.info(p.pid);
    if (!again || !isProgram(programs, *again)) continue;
    targets.push_back(Target{std::move(*handle), again->exePath, again->replaced});
  }
  if (targets.empty()) return 0;

  for (const auto& t : targets) t.handle.signal(SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + seams.grace;
  int stopped = 0;
  for (const auto& t : targets) {
    // What is left of the shared grace: if it is 3 s and the first target took 2 s, the second has
    // 1 s. Past the deadline the negative rest is raised to 0. The wait after SIGKILL is not
    // shared; each killed target gets the full killWait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const char* how = "SIGTERM";
    bool gone = t.handle.waitGone(std::max(left, std::chrono::milliseconds(0)));
    if (!gone) {
      how = "SIGKILL";
      t.handle.signal(SIGKILL);
      gone = t.handle.waitGone(seams.killWait);
    }
    const char* version = t.replaced ? ", файл программы заменён" : "";
    if (gone) {
      ++stopped;
      if (log) log->Printf("остановлен процесс прежней службы: %s pid %d (%s%s)", baseName(t.exePath),
                           int(t.handle.pid()), how, version);
    } else if (log) {
      log->Printf("процесс прежней службы не завершился: %s pid %d (%s%s)", baseName(t.exePath), int(t.handle.pid()),
                  how, version);
    }
  }
  return stopped;
}

}  // namespace vesk::service
