// Start-up clean-up: the outside programs (Xray core, sing-box) run in sessions of
// their own, so a service that was killed leaves them running, and with them the
// old adapter and its routes. A starting service stops, before it starts anything
// itself, what a service of its owner could have started: its core directory's
// programs running as the user the service runs each of them as. The same program
// run by anyone else (another local user, say) is none of its business.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logx/logger.h"
#include "platform/procs.h"

namespace vesk::service {

struct LeftoverSeams {
  std::function<std::vector<platform::ProcessInfo>()> list = platform::listProcesses;
  // Looked up again once a process is held, so a pid reused since the list was
  // read is left alone.
  std::function<std::optional<platform::ProcessInfo>(pid_t)> info = platform::processInfo;
  // How long SIGTERM has before SIGKILL follows.
  std::chrono::milliseconds grace = std::chrono::seconds(3);
  // How long a killed process may take to vanish before it is reported as stuck.
  std::chrono::milliseconds killWait = std::chrono::seconds(2);
};

// One program the service starts, and the user it runs as.
struct LeftoverProgram {
  std::string path;
  uid_t runsAs = 0;
  bool operator==(const LeftoverProgram&) const = default;
};

// The executables a service with this core directory starts for this owner, as
// the process table shows them (the directory with its links resolved): the Xray
// core as the owner, the adapter program as root.
std::vector<LeftoverProgram> leftoverPrograms(const std::string& coreDir, uid_t owner);

// Stops every process running one of `programs` as its user: SIGTERM to all, up to `grace`
// for them to end, then SIGKILL to the rest; returns once they are gone (or the
// kill wait has passed). One log line per process; the number stopped.
int stopLeftovers(const std::vector<LeftoverProgram>& programs, const std::shared_ptr<logx::Logger>& log,
                  const LeftoverSeams& seams = {});

}  // namespace vesk::service
