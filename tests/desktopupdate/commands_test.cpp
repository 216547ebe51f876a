/*
 * Calls the service's run with argument lists and checks the exit status and, for most rows, the
 * exact text on standard error, which runCaptured collects around each call.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "service/commands.h"

namespace vesk::service {
namespace {

// Runs a command with standard error captured.
std::pair<int, std::string> runCaptured(const std::vector<std::string>& args) {
  // Flushed first so that text buffered earlier does not end up in the capture.
  std::fflush(stderr);
  testing::internal::CaptureStderr();
  int status = run(args);
  return {status, testing::internal::GetCapturedStderr()};
}

TEST(UpdateCommands, ArgumentCountsAndFailureLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const std::string applyFailed = "Не удалось завершить обновление VESK\n";
  const std::string relaunchFailed = "не удалось открыть VESK в пользовательской сессии\n";
  // A wrong argument count gives status 2 and prints nothing for the first two commands, while
  // macos-launch-updated-app answers missing options with 1 and its message. Command names are
  // case-sensitive, as the last row shows.
  for (const auto& c : std::vector<Case>{
           {{"apply-desktop-update"}, 2, ""},
           {{"apply-desktop-update", "a", "b"}, 2, ""},
           {{"wait-desktop-update"}, 2, ""},
           {{"wait-desktop-update", "a", "b"}, 2, ""},
           // Not a job under the update root: refused before anything is touched.
           {{"apply-desktop-update", "/tmp/job-1"}, 1, applyFailed},
           {{"wait-desktop-update", "/tmp/job-1"}, 1, applyFailed},
           {{"macos-launch-updated-app"}, 1, relaunchFailed},
           {{"macos-launch-updated-app", "--owner-uid=501"}, 1, relaunchFailed},
           {{"macos-launch-updated-app", "--owner-uid", "0"}, 1, relaunchFailed},
           {{"Apply-desktop-update", "x"}, 2, ""},
       }) {
    auto [status, err] = runCaptured(c.args);
    EXPECT_EQ(status, c.status) << c.args[0];
    if (c.status != 2 || c.err.empty()) {
      // For the unknown command only the status is checked, not what it prints.
      if (c.status == 2 && c.args[0] != "Apply-desktop-update") {
        EXPECT_EQ(err, "") << c.args[0];
      }
      if (c.status == 1) {
        EXPECT_EQ(err, c.err) << c.args[0];
      }
    }
  }
}

}  // namespace
}  // namespace vesk::service
