// The three primitives the update trust chain rests on, all through OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::desktopupdate {

using Bytes = std::vector<uint8_t>;

// Standard base64 with padding. Decoding accepts only the canonical encoding (no
// whitespace, no missing padding, no stray bits), so one byte string has exactly
// one accepted text.
std::string base64Encode(std::span<const uint8_t> data);
std::optional<Bytes> base64Decode(std::string_view text);

// Plain Ed25519 (no pre-hashing, no context) over msg exactly as given.
bool ed25519Verify(std::span<const uint8_t> publicKey, std::span<const uint8_t> signature,
                   std::span<const uint8_t> msg);

// Incremental SHA-256 whose result is 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  std::string hexDigest();

 private:
  void* ctx_;
};

std::string sha256Hex(std::string_view data);

}  // namespace vesk::desktopupdate
