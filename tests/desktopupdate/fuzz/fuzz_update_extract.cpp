// Extract over archives generated from the input: entry kinds, names and link
// targets are assembled from hostile building blocks ("..", ".", "", absolute
// paths, other roots, links through links). Whatever happens, nothing may appear
// outside the destination and no link that was made may lead out of it.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "desktopupdate/archive.h"
#include "desktopupdate/tarball.h"

namespace du = vesk::desktopupdate;
namespace fs = std::filesystem;
using du::testing::TarEntry;

namespace {

// VESK.app takes three of the 18 slots so that more names get past the root check and reach the
// deeper ones.
const char* kParts[] = {"VESK.app", "VESK.app", "VESK.app", "..", ".", "", "a", "b", "Contents",
                        "Other.app", "x:y", "c\\d", "VESK", "l", "s", "Versions", "Current", "A"};

// Once the input is used up it keeps returning 0, so an input of any length decodes to something.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint8_t next() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
};

// Joins one to five parts, with an optional slash at either end. With no input left, all choices
// are 0 and the result is "/VESK.app/".
std::string path(Reader& in) {
  std::string out;
  if (in.next() % 8 == 0) out = "/";
  int parts = 1 + in.next() % 5;
  for (int i = 0; i < parts; ++i) {
    if (i) out += "/";
    out += kParts[in.next() % (sizeof kParts / sizeof kParts[0])];
  }
  if (in.next() % 6 == 0) out += "/";
  return out;
}

// Made once per process and named after its id, so that parallel fuzzing processes do not share a
// tree.
const fs::path& base() {
  static const fs::path b = [] {
    fs::path root = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : fs::temp_directory_path();
    fs::path p = root / ("fuzz-extract-" + std::to_string(getpid()));
    fs::create_directories(p);
    // Kept in a static of its own: it must outlive the handler below.
    static std::string created;
    created = p.string();
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(created, ec);
    });
    return p;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in{data, size};
  // One byte sets both options: its remainder by 3 picks the tar format, and the bit of value 4
  // picks the platform.
  const uint8_t mode = in.next();
  std::vector<TarEntry> entries;
  int count = in.next() % 12;
  for (int i = 0; i < count && in.n > 0; ++i) {
    uint8_t kind = in.next() % 8;
    std::string name = path(in);
    switch (kind) {
      case 0: case 1: entries.push_back(TarEntry::file(name, std::string(in.next() % 4, 'x'), in.next() % 2 ? 0755 : 0644)); break;
      case 2: case 3: entries.push_back(TarEntry::dir(name)); break;
      case 4: case 5: {
        std::string target = path(in);
        // Drops the leading slash in about half of the absolute targets, since relative ones get
        // further into the link checks.
        if (!target.empty() && target[0] == '/' && in.next() % 2) target.erase(0, 1);
        entries.push_back(TarEntry::symlink(name, target));
        break;
      }
      case 6: entries.push_back(TarEntry{name, TarEntry::Hardlink, "", 0644, path(in)}); break;
      default: entries.push_back(TarEntry{name, TarEntry::Fifo, "", 0644, ""}); break;
    }
  }
  const fs::path archive = base() / "a.tar.gz";
  const fs::path run = base() / "run";
  const fs::path dest = run / "dest";
  // Starts from an empty tree, so whatever is found below comes from this input.
  fs::remove_all(run);
  fs::create_directories(run);
  try {
    du::testing::writeTarGz(archive, entries,
                            mode % 3 == 0 ? du::testing::TarFormat::Gnu : du::testing::TarFormat::Pax);
  } catch (...) {
    return 0;  // the writer refused something; nothing to extract
  }
  auto r = du::Extract(archive, dest, (mode & 4) ? "windows" : "macos");
  (void)r;

  // Walks from two levels above the destination, so files that climbed out that far are seen as
  // well.
  for (auto it = fs::recursive_directory_iterator(base()); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    if (p == archive || p == run || p == dest) continue;
    const std::string s = p.string();
    if (!s.starts_with(dest.string() + "/")) std::abort();
    if (it->is_symlink()) {
      // Links that cannot be resolved, such as loops, set the error and are passed over.
      std::error_code ec;
      fs::path real = fs::weakly_canonical(p, ec);
      const std::string root = (fs::weakly_canonical(dest) / ((mode & 4) ? "VESK" : "VESK.app")).string();
      // The slash added to both sides lets a link resolve to the root itself but not to a
      // lookalike such as VESK.application.
      if (!ec && !(real.string() + "/").starts_with(root + "/")) std::abort();
    }
  }
  fs::remove_all(run);
  return 0;
}
