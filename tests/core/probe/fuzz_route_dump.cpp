// Routing dumps from the kernel are trusted only after their record boundaries
// are checked; no input may make the checks or the parser read out of bounds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/probe/egress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view dump(reinterpret_cast<const char*>(data), size);
  auto routes = vesk::core::alignedDarwinRoutes(dump);
  if (routes) {
    for (const auto& m : *routes)
      for (const auto& a : m.addrs)
        if (a) (void)a->str();
  }
  (void)vesk::platform::parseRouteMessages(dump);
  return 0;
}
