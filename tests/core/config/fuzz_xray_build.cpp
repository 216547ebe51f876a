// Subscription bodies of any shape through ParseSubscription and BuildXray: no
// crash, no hang, and every configuration built is valid JSON within the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::core;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto profiles = ParseSubscription(body);
  if (!profiles) return 0;
  for (size_t i = 0; i < profiles->size() && i < 8; ++i) {
    (void)ExpectedLocs(*profiles, i);
    const json before = (*profiles)[i];
    // The trial build (built-in sites) and a measurement build (no sites).
    for (const DomainList& sites : {DomainList{}, DomainList{std::vector<std::string>{}}}) {
      auto r = BuildXray((*profiles)[i], 1, "u", "p", 2, sites);
      if (!r) continue;
      if (r->config.size() > kMaxXrayConfigBytes) std::abort();
      if (!json::accept(r->config)) std::abort();
    }
    if ((*profiles)[i] != before) std::abort();  // the caller's profile is never changed
  }
  return 0;
}
