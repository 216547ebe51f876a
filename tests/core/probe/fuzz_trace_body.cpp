// Trace replies and Xray configurations come from outside; parsing them must
// never crash whatever they hold.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/probe/egress.h"
#include "core/probe/probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto t = vesk::core::parseTrace(in, "direct");
  if (t) (void)t->MaskedIP();
  (void)vesk::core::MaskIP(in);
  (void)vesk::core::bindXrayEgress(in, "en0");
  std::vector<vesk::core::physicalDefault> c = {{"en0", true}, {"en1", true}};
  (void)vesk::core::preferredPhysicalDefault(c, in);
  return 0;
}
