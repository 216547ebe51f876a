// vesk-devtool: inspection commands for the people who maintain and support the
// service. Never part of vesk-service's command table.
#include <cstdio>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "logx/redact.h"

namespace {

using Args = std::vector<std::string>;

int redact(const Args&) {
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

struct Command {
  const char* help;
  std::function<int(const Args&)> run;
};

const std::map<std::string, Command>& commands() {
  static const std::map<std::string, Command> c = {
      {"redact", {"redact            read text on stdin, write what the service log would keep", redact}},
  };
  return c;
}

int usage() {
  std::fprintf(stderr, "usage: vesk-devtool COMMAND [ARGS]\n");
  for (const auto& [name, cmd] : commands()) std::fprintf(stderr, "  %s\n", cmd.help);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  auto it = commands().find(argv[1]);
  if (it == commands().end()) return usage();
  return it->second.run(Args(argv + 2, argv + argc));
}
