// The signed update manifest: what may be installed, per platform, and the checks
// that decide whether a document from a mirror is to be believed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "desktopupdate/crypto.h"

namespace vesk::desktopupdate {

// Largest envelope a mirror may serve.
inline constexpr size_t kMaxEnvelope = 65536;
// Largest release archive.
inline constexpr int64_t kMaxArchiveBytes = 314572800;

// The release signing key (raw Ed25519 public key). A verification key is no
// secret; compiling it in keeps the trust root out of reach of anything that can
// edit files or settings.
inline constexpr std::string_view kSigningKey = "ZFIPD+c+/cDEP9QQXeY4/O3R4L6RAMmm/61mS5zqUJk=";

struct Envelope {
  std::string Payload;
  std::string Signature;
};

struct Release {
  std::string Version;
  std::string URL;
  int64_t Bytes = 0;
  std::string SHA256;

  bool operator==(const Release&) const = default;
};

struct Manifest {
  int64_t Schema = 0;
  std::map<std::string, Release> Releases;
};

// {"version","url","bytes","sha256"} in that order.
nlohmann::ordered_json toJSON(const Release& r);

// The signing key decoded; an error when the text is not 32 bytes of base64.
Result<desktopupdate::Bytes> decodeKey(std::string_view base64Key = kSigningKey);

bool validVersion(std::string_view v);
// True when both are valid versions and a is greater than b.
bool Newer(std::string_view a, std::string_view b);

// "macOS-arm64" / "Windows-x64"; nullopt for an unknown platform key.
std::optional<std::string> archivePlatformName(std::string_view platform);
// The only address a release of that version and platform may name.
std::string expectedArchiveURL(std::string_view version, std::string_view archivePlatform);

// Checks an envelope against the key and returns the platform's release. Every
// release in the manifest must be sound, not only the requested one.
Result<Release> Verify(std::string_view envelope, std::span<const uint8_t> publicKey,
                       std::string_view platform);

}  // namespace vesk::desktopupdate
