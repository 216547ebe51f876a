// Network interfaces by name and index with their flags. Queries run in the
// calling thread's network namespace.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::platform {

struct Interface {
  std::string name;
  unsigned index = 0;
  bool up = false;
  bool running = false;
  bool loopback = false;
  bool pointToPoint = false;
};

std::optional<Interface> interfaceByName(std::string_view name);
std::optional<Interface> interfaceByIndex(unsigned index);
std::vector<Interface> interfaces();

}  // namespace vesk::platform
