// Each area of the service contributes its inspection commands from a file of its
// own in this folder: `static const bool kRegistered = devtool::add({...});`.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace vesk::devtool {

using Args = std::vector<std::string>;

struct Command {
  std::string name;
  std::string help;  // one line: "name ARGS   what it does"
  std::function<int(const Args&)> run;
};

inline std::map<std::string, Command>& commands() {
  static std::map<std::string, Command> c;
  return c;
}

inline bool add(Command c) {
  std::string name = c.name;
  commands().emplace(std::move(name), std::move(c));
  return true;
}

}  // namespace vesk::devtool
