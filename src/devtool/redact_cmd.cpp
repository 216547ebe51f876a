#include <iostream>
#include <string>

#include "devtool/registry.h"
#include "logx/redact.h"

namespace {

int redact(const vesk::devtool::Args&) {
  std::string line;
  // Line by line, so that a long-running pipe shows output as it arrives.
  while (std::getline(std::cin, line)) {
    bool cr = !line.empty() && line.back() == '\r';
    if (cr) line.pop_back();
    std::cout << vesk::logx::Redact(line) << (cr ? "\r\n" : "\n");
    std::cout.flush();
  }
  return 0;
}

const bool kRegistered = vesk::devtool::add(
    {"redact", "redact            read text on stdin, write what the service log would keep of it", redact});

}  // namespace
