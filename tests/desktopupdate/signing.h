// Test signing: a fresh Ed25519 key per test and envelopes built the way the
// release tooling builds them.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "desktopupdate/crypto.h"
#include "desktopupdate/manifest.h"

namespace vesk::desktopupdate::testing {

// Each instance makes its own key pair, so what one signs does not verify under another's pub().
// Owning the private half through a unique_ptr leaves the class movable but not copyable.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* k = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &k) != 1) {
      throw std::runtime_error("ed25519 keygen");
    }
    EVP_PKEY_CTX_free(ctx);
    // From here key_ frees the key, even if a later step of the constructor throws.
    key_.reset(k);
    size_t n = 32;
    pub_.resize(32);
    EVP_PKEY_get_raw_public_key(k, pub_.data(), &n);
  }
  const Bytes& pub() const { return pub_; }
  std::string pubBase64() const { return base64Encode(pub_); }

  // Ed25519 takes the whole message in one call and hashes it internally, hence the null digest
  // and no update step. The signature is 64 bytes, and the same key and message give the same one
  // again.
  Bytes sign(std::string_view msg) const {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key_.get());
    size_t n = 64;
    Bytes sig(64);
    EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
    return sig;
  }

  // {"payload": base64(payload), "signature": base64(sign(payload))}.
  std::string envelope(std::string_view payload) const {
    // The signature covers the raw payload, not its base64 text.
    return envelopeOf(payload, payload);
  }
  // Signs `signedBytes` but ships `payload`.
  std::string envelopeOf(std::string_view payload, std::string_view signedBytes) const {
    nlohmann::ordered_json env;
    env["payload"] = b64(payload);
    env["signature"] = base64Encode(sign(signedBytes));
    return env.dump();
  }

  static std::string b64(std::string_view s) {
    return base64Encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
  }

 private:
  struct Free {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  std::unique_ptr<EVP_PKEY, Free> key_;
  Bytes pub_;
};

// The platform must be one archivePlatformName knows, because its result is dereferenced. The
// default digest is filler of the right length, so a release meant to be downloaded needs its real
// size and digest.
inline Release releaseFor(const std::string& version, const std::string& platform, int64_t bytes = 1234,
                          std::string sha = std::string(64, 'a')) {
  return Release{.Version = version,
                 .URL = expectedArchiveURL(version, *archivePlatformName(platform)),
                 .Bytes = bytes,
                 .SHA256 = std::move(sha)};
}

// A sound manifest with both platforms at the given version.
inline nlohmann::ordered_json manifestJSON(const std::string& version = "1.2.3") {
  nlohmann::ordered_json m;
  m["schema"] = 1;
  m["releases"]["macos"] = toJSON(releaseFor(version, "macos"));
  m["releases"]["windows"] = toJSON(releaseFor(version, "windows"));
  return m;
}

}  // namespace vesk::desktopupdate::testing
