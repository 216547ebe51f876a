// What the health check of a supervised connection needs besides the engine's
// slots: its fixed waits, the outside tools its diagnostics run, and the pure
// helpers that turn probe results and tool output into log lines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "core/probe/probe.h"
#include "platform/paths.h"
#include "platform/tool.h"

namespace vesk::core {

struct session;

// The fixed waits of supervision. Production uses these values; in-process
// tests shorten them.
struct HealthWaits {
  Duration probe = std::chrono::seconds(4);               // one system-path probe
  Duration afterFailure = std::chrono::milliseconds(500);  // next check after a failed one, at most
  Duration diagnostics = std::chrono::seconds(3);          // everything recordHealthFailure runs
  Duration tool = std::chrono::seconds(1);                 // one ps or netstat run
  Duration sampleGap = std::chrono::milliseconds(250);     // between the two adapter counter samples
};

// A probe through a SOCKS port with the session's credentials.
using HealthPathProbe =
    std::function<Result<Trace>(const Context&, int port, const std::string& user, const std::string& password)>;

// The seams of the health diagnostics.
struct HealthEnv {
  HealthWaits waits;
  platform::ToolRunner run = platform::systemToolRunner();
  std::string ps = platform::Paths::production().ps;
  std::string netstat = platform::Paths::production().netstat;
  std::string toolPATH = platform::Paths::production().toolPATH;
  // Empty: ProbeSocks over the engine's trace endpoints, 3 seconds per request.
  HealthPathProbe pathProbe;
};

// Whether a probe result proves the tunnel for this session: no error, an exit
// that is not the direct one and is in an expected country, and either the
// direct address known or the exit equal to the session's proxy address.
bool healthVerdict(const Result<Trace>& r, const session& s);

// The adapter's counter rows of `netstat -I NAME -b -n -d`, rendered as
// key=value counters only (never addresses).
std::vector<std::string> safeTunCounterLines(std::string_view output, const std::string& name);

// The category of a failed health probe for the log; "exit_mismatch" without
// an error.
std::string systemHealthCategory(const std::optional<vesk::Error>& err);

// The resource line's two figures: the service's live threads (at least 1) and
// its live heap bytes.
int liveThreads();
uint64_t liveHeapBytes();

}  // namespace vesk::core
