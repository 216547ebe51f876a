// The command table of vesk-service: one executable, several roles.
#pragma once

#include <string>
#include <vector>

namespace vesk::service {

// Runs the command named by args[0] (args excludes the program name) and returns
// the process's exit status.
int run(const std::vector<std::string>& args);

std::string usageText();

}  // namespace vesk::service
