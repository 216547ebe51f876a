// Inspection commands for the desktop update: check an envelope the way the
// updater does, and unpack an archive under the same rules as the apply step.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include "desktopupdate/archive.h"
#include "desktopupdate/manifest.h"
#include "devtool/registry.h"

namespace {

namespace du = vesk::desktopupdate;

int refuse(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int verifyManifest(const vesk::devtool::Args& args) {
  const char* usage = "usage: vesk-devtool verify-manifest PLATFORM [--key BASE64] < envelope\n";
  if (args.empty() || (args.size() != 1 && args.size() != 3) || (args.size() == 3 && args[1] != "--key")) {
    std::fputs(usage, stderr);
    return 2;
  }
  auto key = du::decodeKey(args.size() == 3 ? std::string_view(args[2]) : du::kSigningKey);
  if (!key) return refuse(key.error().message());
  // As the updater reads a mirror: one byte past the limit is enough to refuse.
  std::string envelope;
  char buf[8192];
  while (envelope.size() <= du::kMaxEnvelope) {
    size_t n = std::fread(buf, 1, sizeof buf, stdin);
    if (n == 0) break;
    envelope.append(buf, n);
  }
  if (std::ferror(stdin)) return refuse("read standard input failed");
  auto release = du::Verify(envelope, *key, args[0]);
  if (!release) return refuse(release.error().message());
  std::cout << du::toJSON(*release).dump() << "\n";
  return 0;
}

int extract(const vesk::devtool::Args& args) {
  if (args.size() != 3) {
    std::fputs("usage: vesk-devtool extract ARCHIVE DEST PLATFORM\n", stderr);
    return 2;
  }
  const std::string& dest = args[1];
  struct stat st;
  if (::lstat(dest.c_str(), &st) == 0 || errno != ENOENT) return refuse(dest + ": destination must not exist yet");
  auto r = du::Extract(args[0], dest, args[2]);
  if (!r) {
    // Nothing of a refused archive is left behind.
    std::error_code ec;
    std::filesystem::remove_all(dest, ec);
    return refuse(r.error().message());
  }
  return 0;
}

const bool kRegisteredVerify = vesk::devtool::add(
    {"verify-manifest",
     "verify-manifest PLATFORM [--key BASE64]   check a signed update envelope on stdin, print its release",
     verifyManifest});
const bool kRegisteredExtract = vesk::devtool::add(
    {"extract", "extract ARCHIVE DEST PLATFORM   unpack a release archive under the updater's rules", extract});

}  // namespace
