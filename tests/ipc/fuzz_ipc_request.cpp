// Control lines come from any process of the owner: decoding one must never
// crash, whatever its shape or depth, and what it keeps must be shallow enough to
// be encoded, copied and walked (the profile's own check) without recursion
// running away.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/config/xray.h"
#include "ipc/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = vesk::ipc::decodeRequest(in);
  if (r) {
    nlohmann::json copy = r->Config;
    int counter = 0;
    (void)vesk::core::walkConfig(copy, "$", 0, counter);
    // What the control client would write of it reads back the same.
    auto back = vesk::ipc::decodeRequest(vesk::ipc::encodeRequest(*r));
    if (!back || back->Cmd != r->Cmd || back->ID != r->ID || back->Expect != r->Expect ||
        back->DirectDomains != r->DirectDomains || back->Kill != r->Kill)
      std::abort();
    if (r->Config.is_object() && !r->Config.empty() && back->Config != r->Config) std::abort();
  }
  auto resp = vesk::ipc::decodeResponse(in);
  if (resp) (void)vesk::ipc::encodeResponse(*resp);
  return 0;
}
