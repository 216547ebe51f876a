// "ctl": a command-line client of the control channel for people and scripts.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/paths.h"

namespace vesk::service {

struct CtlEnv {
  platform::Paths paths = platform::Paths::production();
  std::chrono::milliseconds limit{90000};
  std::chrono::milliseconds connectLimit{3000};
};

// Runs the client with the arguments after "ctl"; returns the exit status.
int ctl(const std::vector<std::string>& args, const CtlEnv& env = {});

}  // namespace vesk::service
