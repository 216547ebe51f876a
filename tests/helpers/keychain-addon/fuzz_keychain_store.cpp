// Keychain files as the store reads them, then lookups over whatever parsed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app_key.h"
#include "file_store.h"
#include "keychain.h"

namespace {

using namespace vesk::keychain;

// Hands out contents that are already parsed, so the lookups run on the fuzzer's data without a
// file.
class Parsed : public Store {
 public:
  StoreContents contents;
  OSStatus load(StoreContents& out) override {
    out = contents;
    return kErrSecSuccess;
  }
};

// Agrees to every prompt, so lookups can get past a lock or a trust list.
class Allow : public Approver {
 public:
  Answer ask(const Prompt&) override { return Answer::Allow; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Parsed store;
  // Input the parser refuses ends here; only accepted contents reach the lookups.
  if (parseStore(std::string_view(reinterpret_cast<const char*>(data), size), store.contents) !=
      kErrSecSuccess)
    return 0;
  Allow allow;
  Keychain kc(store, allow, [] { return std::string("/usr/bin/node"); });
  for (bool interaction : {false, true}) {
    kc.setUserInteractionAllowed(interaction);
    (void)appKeyState(kc);
    // Unlike appKeyQuery(), sets no service or account.
    Query any;
    any.returnData = true;
    SecretData out;
    (void)kc.copyMatching(any, &out);
  }
  return 0;
}
