// scutil's output is read to decide whether the resolver lease holds ("show KEY",
// also as the owning session's answer, and "scutil --dns") and which interface
// is the physical default ("scutil --nwi"). The tool's text is not ours to
// trust: no output may crash a reader, and none may pass for our entry without
// naming the adapter's DNS address.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/netctl/system_dns.h"
#include "core/probe/egress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vesk::core;
  std::string_view out(reinterpret_cast<const char*>(data), size);
  const bool mentionsDNS = out.find(kAdapterDNS) != std::string_view::npos;

  if (darwinDNSValueOwned(out, "utun200") &&
      (!mentionsDNS || out.find("InterfaceName") == std::string_view::npos ||
       out.find("utun200") == std::string_view::npos))
    std::abort();
  if (darwinVPNDNSSelected(out) &&
      (!mentionsDNS || out.find("resolver #1") == std::string_view::npos ||
       out.find("nameserver[") == std::string_view::npos))
    std::abort();

  // The owning session's answers are cut out of its output: an answer ends
  // right after a line feed inside the text, never past it.
  if (size_t end = scutilAnswerEnd(out); end != std::string_view::npos && (end == 0 || end > out.size() ||
                                                                           out[end - 1] != '\n'))
    std::abort();

  const std::vector<physicalDefault> candidates = {{"en0", true}, {"en1", true}, {"en5", false}};
  auto chosen = preferredPhysicalDefault(candidates, out);
  bool known = false;
  for (const auto& c : candidates) known = known || chosen == c.name;
  if (!chosen.empty() && !known) std::abort();
  return 0;
}
