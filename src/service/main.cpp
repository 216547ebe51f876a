#include <string>
#include <vector>

#include "service/commands.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::service::run(args);
}
