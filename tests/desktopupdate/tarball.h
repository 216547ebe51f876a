// Builds gzip'd tar archives for the tests with libarchive's writer, including the
// hostile ones: names and link targets are written exactly as given.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vesk::desktopupdate::testing {

struct TarEntry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo, CharDev, BlockDev };
  std::string name;
  Kind kind = File;
  std::string data;
  mode_t perm = 0644;
  std::string link;

  static TarEntry file(std::string n, std::string d = "", mode_t p = 0644) {
    return {std::move(n), File, std::move(d), p, ""};
  }
  static TarEntry dir(std::string n) { return {std::move(n), Dir, "", 0755, ""}; }
  static TarEntry symlink(std::string n, std::string target) {
    return {std::move(n), Symlink, "", 0777, std::move(target)};
  }
};

enum class TarFormat { Pax, Gnu, Ustar };

// Writes the archive to path; throws on a writer failure (a broken fixture).
void writeTarGz(const std::string& path, const std::vector<TarEntry>& entries, TarFormat format = TarFormat::Pax,
                bool gzip = true);

// Hand-made tar pieces for what the writer cannot make: an old-style GNU sparse
// file of `size` bytes whose only data is `tail` at its end (a 400 MiB entry in a
// few blocks), a plain ustar directory header, and the end-of-archive blocks.
std::string rawSparseFile(const std::string& name, int64_t size, const std::string& tail);
std::string rawDir(const std::string& name);
std::string rawEnd();
// Gzips a ready tar stream into path.
void writeRawGz(const std::string& path, const std::string& tarBytes);

}  // namespace vesk::desktopupdate::testing
