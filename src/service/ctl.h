// "ctl": a command-line client of the control channel for people and scripts.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace vesk::service {

struct CtlEnv {
  using Clock = std::chrono::steady_clock;
  platform::Paths paths = platform::Paths::production();
  // How long the client follows the replies after sending its request.
  std::chrono::milliseconds limit{90000};
  // How long connecting to the service may take (a full accept queue is waited out).
  std::chrono::milliseconds connectLimit{3000};
  // The clock the replies are followed by; tests move it to end the wait between
  // two lines.
  std::function<Clock::time_point()> now = Clock::now;
};

// Runs the client with the arguments after "ctl"; returns the exit status.
int ctl(const std::vector<std::string>& args, const CtlEnv& env = {});

// Follows the replies on a connection whose request has been sent: prints the
// answer and, for "watch", "connect" and "disconnect", the state events, until the
// outcome is known or `limit` passes. Returns the exit status.
int waitControlReply(int fd, const std::string& cmd, CtlEnv::Clock::time_point limit, const CtlEnv& env = {});

}  // namespace vesk::service
