// Verify against arbitrary envelopes (mode 0) and against arbitrary payloads that
// are correctly signed (mode 1), so that the manifest rules behind the signature
// get exercised too. Whatever is accepted must obey those rules.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "desktopupdate/crypto.h"
#include "desktopupdate/manifest.h"

namespace du = vesk::desktopupdate;

namespace {

EVP_PKEY* fixedKey() {
  static EVP_PKEY* key = [] {
    unsigned char seed[32];
    for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(i * 7 + 1);
    return EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  }();
  return key;
}

const du::Bytes& fixedPub() {
  static du::Bytes pub = [] {
    du::Bytes p(32);
    size_t n = 32;
    EVP_PKEY_get_raw_public_key(fixedKey(), p.data(), &n);
    return p;
  }();
  return pub;
}

std::string signedEnvelope(std::string_view payload) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, fixedKey());
  du::Bytes sig(64);
  size_t n = 64;
  EVP_DigestSign(md, sig.data(), &n, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  EVP_MD_CTX_free(md);
  nlohmann::json env;
  env["payload"] = du::base64Encode({reinterpret_cast<const uint8_t*>(payload.data()), payload.size()});
  env["signature"] = du::base64Encode(sig);
  return env.dump();
}

void checkAccepted(const du::Release& r, std::string_view platform) {
  auto archive = du::archivePlatformName(platform);
  if (!archive || !du::validVersion(r.Version) || r.URL != du::expectedArchiveURL(r.Version, *archive) ||
      r.Bytes < 1 || r.Bytes > du::kMaxArchiveBytes || r.SHA256.size() != 64) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string envelope = (data[0] & 1) ? signedEnvelope(rest) : std::string(rest);
  for (const char* platform : {"macos", "windows", "linux"}) {
    auto r = du::Verify(envelope, fixedPub(), platform);
    if (r) checkAccepted(*r, platform);
    // Nothing unsigned is ever accepted.
    if (r && !(data[0] & 1)) {
      // Only possible if the input happens to carry a valid signature by the
      // fixed key, which a fuzzer cannot produce.
      std::abort();
    }
  }
  return 0;
}
