/*
 * Turns a signed envelope into one platform's release, or an error. Verify runs in a fixed order:
 * size, envelope fields, base64, signature, and only then the manifest inside the payload. The
 * decoders accept absent and null fields as zero values, so the later schema and releaseSound
 * checks are what reject incomplete documents. The version helpers share one pattern, which keeps
 * validation and comparison in agreement.
 */
#include "desktopupdate/manifest.h"

#include <re2/re2.h>

#include "desktopupdate/json_fields.h"
#include "desktopupdate/mirrors.h"

namespace vesk::desktopupdate {

namespace {

const RE2& versionPattern() {
  // Three dot-separated numbers of one to six digits without leading zeros: "1.10.0" matches,
  // "1.02.0" and "1.2" do not. The digit limit also means that each part fits int64.
  static const RE2 re(R"(^(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})\.(0|[1-9][0-9]{0,5})$)");
  return re;
}

const RE2& digestPattern() {
  static const RE2 re("^[a-f0-9]{64}$");
  return re;
}

bool parseVersion(std::string_view v, int64_t out[3]) {
  return RE2::FullMatch(v, versionPattern(), &out[0], &out[1], &out[2]);
}

using jsonfield::integer;
using jsonfield::text;

bool decodeRelease(const nlohmann::json& v, Release& r) {
  // A null release stays empty and still counts as an entry; releaseSound refuses it later for its
  // empty version.
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  return text(v, "version", r.Version) && text(v, "url", r.URL) &&
         integer(v, "bytes", r.Bytes) && text(v, "sha256", r.SHA256);
}

std::optional<Manifest> decodeManifest(std::string_view payload) {
  nlohmann::json doc = nlohmann::json::parse(payload, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  Manifest m;
  if (doc.is_null()) return m;
  if (!integer(doc, "schema", m.Schema)) return std::nullopt;
  auto rel = doc.find("releases");
  if (rel == doc.end() || rel->is_null()) return m;
  if (!rel->is_object()) return std::nullopt;
  for (const auto& [key, value] : rel->items()) {
    Release r;
    if (!decodeRelease(value, r)) return std::nullopt;
    m.Releases[key] = std::move(r);
  }
  return m;
}

bool releaseSound(const Release& r, std::string_view archivePlatform) {
  // The address is rebuilt from the version and compared whole, so a signed release cannot name
  // another host, path or file name.
  return validVersion(r.Version) && r.URL == expectedArchiveURL(r.Version, archivePlatform) &&
         RE2::FullMatch(r.SHA256, digestPattern()) && r.Bytes >= 1 && r.Bytes <= kMaxArchiveBytes;
}

}  // namespace

nlohmann::ordered_json toJSON(const Release& r) {
  nlohmann::ordered_json j;
  j["version"] = r.Version;
  j["url"] = r.URL;
  j["bytes"] = r.Bytes;
  j["sha256"] = r.SHA256;
  return j;
}

Result<desktopupdate::Bytes> decodeKey(std::string_view base64Key) {
  auto key = base64Decode(base64Key);
  if (!key || key->size() != 32) return fail("invalid signing key", ErrKind::Refused);
  return *key;
}

bool validVersion(std::string_view v) {
  int64_t parts[3];
  return parseVersion(v, parts);
}

bool Newer(std::string_view a, std::string_view b) {
  int64_t x[3], y[3];
  if (!parseVersion(a, x) || !parseVersion(b, y)) return false;
  for (int i = 0; i < 3; ++i) {
    // The first differing part decides, compared as a number: 1.10.0 is newer than 1.9.9 because
    // 10 > 9. Equal versions fall through to false.
    if (x[i] != y[i]) return x[i] > y[i];
  }
  return false;
}

std::optional<std::string> archivePlatformName(std::string_view platform) {
  if (platform == "macos") return "macOS-arm64";
  if (platform == "windows") return "Windows-x64";
  return std::nullopt;
}

// Version 1.2.3 for macOS-arm64 gives the file name VESK-1.2.3-macOS-arm64.tar.gz. Changing this
// format makes Verify refuse manifests that name the old one.
std::string expectedArchiveURL(std::string_view version, std::string_view archivePlatform) {
  std::string url = "https://";
  url += kMirrorHosts[0];
  url += kUpdatesPath;
  url += "VESK-";
  url += version;
  url += "-";
  url += archivePlatform;
  url += ".tar.gz";
  return url;
}

Result<Release> Verify(std::string_view envelope, std::span<const uint8_t> publicKey,
                       std::string_view platform) {
  // The size is limited before any parsing is spent on the input.
  if (envelope.size() > kMaxEnvelope) return fail("invalid envelope", ErrKind::Integrity);
  Envelope env;
  {
    nlohmann::json doc = nlohmann::json::parse(envelope, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !text(doc, "payload", env.Payload) ||
        !text(doc, "signature", env.Signature)) {
      return fail("invalid envelope", ErrKind::Integrity);
    }
  }

  auto payload = base64Decode(env.Payload);
  if (!payload) return fail("invalid payload", ErrKind::Integrity);

  auto signature = base64Decode(env.Signature);
  // The key length is checked before ed25519Verify is called, so a key of another size ends as an
  // invalid signature.
  if (!signature || publicKey.size() != 32 || !ed25519Verify(publicKey, *signature, *payload)) {
    return fail("invalid signature", ErrKind::Integrity);
  }

  // Only signed bytes are parsed from here on.
  auto manifest = decodeManifest(
      std::string_view(reinterpret_cast<const char*>(payload->data()), payload->size()));
  // Map keys are unique and archivePlatformName knows two names, so two entries that pass the loop
  // below must be macos and windows.
  if (!manifest || manifest->Schema != 1 || manifest->Releases.size() != 2) {
    return fail("invalid schema", ErrKind::Integrity);
  }

  for (const auto& [key, release] : manifest->Releases) {
    auto archive = archivePlatformName(key);
    if (!archive) return fail("invalid platform", ErrKind::Integrity);
    if (!releaseSound(release, *archive)) return fail("invalid release", ErrKind::Integrity);
  }

  auto it = manifest->Releases.find(std::string(platform));
  if (it == manifest->Releases.end()) return fail("unsupported platform", ErrKind::Refused);
  return it->second;
}

}  // namespace vesk::desktopupdate
