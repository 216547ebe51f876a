/*
 * Makes tar fixtures in two ways: writeTarGz hands a list of entries to libarchive's writer, while
 * the raw functions assemble 512-byte blocks by hand. A raw archive is made by joining headers and
 * data, ending with rawEnd(), and passing the result to writeRawGz. In a raw header seal() comes
 * last, because the checksum covers the other fields. Failures reported by libarchive's writer
 * become exceptions through check().
 */
#include "desktopupdate/tarball.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vesk::desktopupdate::testing {

namespace {

// Writes width - 1 zero-padded octal digits and leaves the field's last byte as the NUL header()
// put there: 0644 in a width of 8 becomes 0000644. The value must be non-negative and fit those
// digits.
void octal(std::string& block, size_t off, size_t width, int64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%0*llo", static_cast<int>(width - 1), static_cast<long long>(v));
  std::memcpy(block.data() + off, buf, width - 1);
}

// The checksum is still blank on return, so the caller adds its own fields and then calls seal().
// A name over 100 bytes is cut.
std::string header(const std::string& name, char type, int64_t size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  octal(h, 100, 8, type == '5' ? 0755 : 0644);
  octal(h, 108, 8, 0);
  octal(h, 116, 8, 0);
  octal(h, 124, 12, size);
  octal(h, 136, 12, 1700000000);
  h[156] = type;
  std::memcpy(h.data() + 257, "ustar  ", 8);  // GNU magic and version
  return h;
}

// The checksum is the sum of all 512 bytes with its own field counted as eight spaces. The largest
// sum, 512 * 255, is 377000 in octal, so six digits suffice; a NUL follows them and the eighth
// byte stays a space.
void seal(std::string& h) {
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  char buf[8];
  std::snprintf(buf, sizeof buf, "%06o", sum);
  std::memcpy(h.data() + 148, buf, 7);
}

std::string padded(const std::string& data) {
  std::string out = data;
  // Rounds up to whole blocks: 0 stays 0, 1 and 512 give 512, 513 gives 1024.
  out.resize((data.size() + 511) / 512 * 512, '\0');
  return out;
}

void check(struct archive* a, int r, const char* what) {
  // Warnings pass; only the codes below ARCHIVE_WARN, failed and fatal, throw.
  if (r < ARCHIVE_WARN) {
    throw std::runtime_error(std::string(what) + ": " + (archive_error_string(a) ? archive_error_string(a) : "?"));
  }
}
}  // namespace

std::string rawSparseFile(const std::string& name, int64_t size, const std::string& tail) {
  // The header's size field counts only the stored tail; the full size goes in at offset 483. For
  // size 1000 and a 10-byte tail the map entry is offset 990, length 10.
  std::string h = header(name, 'S', static_cast<int64_t>(tail.size()));
  // One map entry: the tail's offset and length; the rest is a hole.
  octal(h, 386, 12, size - static_cast<int64_t>(tail.size()));
  octal(h, 398, 12, static_cast<int64_t>(tail.size()));
  h[482] = '\0';
  octal(h, 483, 12, size);
  seal(h);
  return h + padded(tail);
}

std::string rawDir(const std::string& name) {
  std::string h = header(name, '5', 0);
  seal(h);
  return h;
}

std::string rawEnd() { return std::string(1024, '\0'); }

void writeRawGz(const std::string& path, const std::string& tarBytes) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> holder(archive_write_new(), archive_write_free);
  struct archive* a = holder.get();
  // The raw format writes one regular entry's body without framing, so the file holds exactly the
  // given tar stream, gzipped.
  check(a, archive_write_set_format_raw(a), "format");
  check(a, archive_write_add_filter_gzip(a), "gzip");
  check(a, archive_write_open_filename(a, path.c_str()), "open");
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_size(entry.get(), static_cast<int64_t>(tarBytes.size()));
  check(a, archive_write_header(a, entry.get()), "header");
  if (archive_write_data(a, tarBytes.data(), tarBytes.size()) < 0) check(a, ARCHIVE_FATAL, "data");
  check(a, archive_write_close(a), "close");
}

void writeTarGz(const std::string& path, const std::vector<TarEntry>& entries, TarFormat format, bool gzip) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> holder(archive_write_new(), archive_write_free);
  struct archive* a = holder.get();
  switch (format) {
    case TarFormat::Pax: check(a, archive_write_set_format_pax_restricted(a), "format"); break;
    case TarFormat::Gnu: check(a, archive_write_set_format_gnutar(a), "format"); break;
    case TarFormat::Ustar: check(a, archive_write_set_format_ustar(a), "format"); break;
  }
  if (gzip) check(a, archive_write_add_filter_gzip(a), "gzip");
  check(a, archive_write_open_filename(a, path.c_str()), "open");
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
    archive_entry* ae = entry.get();
    archive_entry_copy_pathname(ae, e.name.c_str());
    archive_entry_set_perm(ae, e.perm);
    archive_entry_set_mtime(ae, 1700000000, 0);
    int64_t size = 0;
    switch (e.kind) {
      case TarEntry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        size = static_cast<int64_t>(e.data.size());
        break;
      case TarEntry::Dir: archive_entry_set_filetype(ae, AE_IFDIR); break;
      case TarEntry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_copy_symlink(ae, e.link.c_str());
        break;
      case TarEntry::Hardlink:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_copy_hardlink(ae, e.link.c_str());
        break;
      case TarEntry::Fifo: archive_entry_set_filetype(ae, AE_IFIFO); break;
      case TarEntry::CharDev:
        archive_entry_set_filetype(ae, AE_IFCHR);
        archive_entry_set_rdev(ae, makedev(1, 3));
        break;
      case TarEntry::BlockDev:
        archive_entry_set_filetype(ae, AE_IFBLK);
        archive_entry_set_rdev(ae, makedev(7, 0));
        break;
    }
    // Must precede the header, since tar stores the size there. Everything but a regular file
    // keeps 0 and has no body.
    archive_entry_set_size(ae, size);
    check(a, archive_write_header(a, ae), "header");
    if (e.kind != TarEntry::File) continue;
    if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0) check(a, ARCHIVE_FATAL, "data");
  }
  check(a, archive_write_close(a), "close");
}

}  // namespace vesk::desktopupdate::testing
