// The tool-runner seam: outside programs (the macOS tools above all) are run by
// absolute path with a fixed environment, under a time limit, with their output
// captured. Code takes a ToolRunner so tests can put fakes behind it, either a
// function or a fake program run by the real runner.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "platform/process.h"

namespace vesk::platform {

struct ToolRequest {
  std::string path;                  // absolute, from Paths
  std::vector<std::string> args;
  std::vector<std::string> env;      // empty → just "PATH=/usr/bin:/bin:/usr/sbin:/sbin"
  std::optional<std::string> input;  // standard input; none → /dev/null
  Duration limit{0};                 // 0 → only the caller's context bounds the run
  std::string dir;                   // working directory; empty keeps ours
  std::optional<SpawnIdentity> identity;
  // How long output may still be collected after the tool has exited; 0 → 2 s.
  Duration drain{0};
};

struct ToolResult {
  ExitStatus status;
  std::string out;  // standard output (at most kMaxOutput bytes kept)
  std::string err;  // standard error (likewise)
  // No error for exit status 0; else "PATH: exit status N" (+ a stderr excerpt).
  Status check(const std::string& path) const;
};

// Runs a tool to completion. Errors: the program could not be started (errno
// error, ENOENT for a missing tool), or the limit / the caller's context ended
// first (the tool's process group is killed; the error is a time-out or a
// cancellation). A tool that ran and exited with any status is a ToolResult.
using ToolRunner = std::function<Result<ToolResult>(const Context&, const ToolRequest&)>;

inline constexpr size_t kMaxToolOutput = 4 << 20;
inline constexpr const char* kToolPATH = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";

Result<ToolResult> runTool(const Context& ctx, const ToolRequest& req);
ToolRunner systemToolRunner();

// Standard output of a tool that must succeed: start errors, time-outs and a
// non-zero exit are errors.
Result<std::string> toolOutput(const ToolRunner& run, const Context& ctx, const ToolRequest& req);

}  // namespace vesk::platform
