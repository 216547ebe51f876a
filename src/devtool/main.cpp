// vesk-devtool: inspection commands for the people who maintain and support the
// service. Never part of vesk-service's command table.
#include <cstdio>

#include "devtool/registry.h"

int main(int argc, char** argv) {
  using vesk::devtool::commands;
  auto usage = [] {
    std::fprintf(stderr, "usage: vesk-devtool COMMAND [ARGS]\n");
    for (const auto& [name, cmd] : commands()) std::fprintf(stderr, "  %s\n", cmd.help.c_str());
    return 2;
  };
  if (argc < 2) return usage();
  auto it = commands().find(argv[1]);
  if (it == commands().end()) return usage();
  return it->second.run(vesk::devtool::Args(argv + 2, argv + argc));
}
