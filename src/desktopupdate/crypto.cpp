/*
 * Wraps OpenSSL for base64, Ed25519 checks and SHA-256. Decoding relies on the encoder to test its
 * own result, and the one-shot hash runs through the incremental class.
 */
#include "desktopupdate/crypto.h"

#include <openssl/evp.h>

#include <memory>

namespace vesk::desktopupdate {

std::string base64Encode(std::span<const uint8_t> data) {
  // Every started group of three bytes gives four characters: 4 bytes make 4 * (6 / 3) = 8.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(),
                          static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return Bytes{};
  // Sized for the unpadded case, since OpenSSL writes three bytes for each four characters.
  Bytes out(text.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t len = static_cast<size_t>(n);
  // "TQ==" decodes to 3 bytes, of which 2 are padding, leaving 1.
  if (text.ends_with("==")) len -= 2;
  else if (text.ends_with("=")) len -= 1;
  out.resize(len);
  // EVP_DecodeBlock tolerates surrounding blanks and padding in odd places; only the
  // text that re-encodes to itself is the standard form.
  if (base64Encode(out) != text) return std::nullopt;
  return out;
}

bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature,
                   std::span<const uint8_t> msg) {
  // Raw Ed25519 keys are 32 bytes and signatures 64; other lengths are refused before OpenSSL sees
  // them.
  if (publicKey.size() != 32 || signature.size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      EVP_PKEY_free);
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md) return false;
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL rejects a
  // separate one.
  if (EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Only 1 means a valid signature; 0 and negative results both count as refusal.
  return EVP_DigestVerify(md.get(), signature.data(), signature.size(), msg.data(), msg.size()) == 1;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

// Finalising ends the hash, so call this once, after the last update.
std::string Sha256::hexDigest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), md, &n);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  // High nibble first: byte 0xaf becomes "af".
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

}  // namespace vesk::desktopupdate
