/*
 * Unpacks a gzip-compressed tar into a destination directory and refuses whatever does not fit the
 * expected bundle. Extract reads entries one at a time, checks each name against the bundle root
 * and the names seen so far, creates its parents with makeDirs and streams its data through
 * writeFile. Symlinks are only collected during that pass and are created at the end. The path
 * helpers work on text alone, without asking the file system, so a name is judged before anything
 * is written under it.
 */
#include "desktopupdate/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "common/format.h"

namespace vesk::desktopupdate {

namespace {

// Empty parts are kept: "a//b/" gives "a", "", "b" and "", and an empty path gives one empty part.
// Callers skip them where they do not matter.
std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    parts.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string dirName(std::string_view p) {
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The slash stays in the cut so that "/x" gives "/"; for "VESK/bin/x" cleanPath then drops it
  // and leaves "VESK/bin".
  return cleanPath(p.substr(0, pos + 1));
}

std::string lowerUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    // A byte that is not valid UTF-8 is copied as it is, so two names that differ only in such
    // bytes stay different.
    if (n <= 0) {
      out.push_back(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

bool hasForbiddenByte(std::string_view s) {
  // The explicit length of 3 is needed: without it the view would end at the NUL and never search
  // for it.
  return s.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos;
}

// A ".." after a real element would be resolved by the kernel through whatever
// that element is at the time; if it is another of the archive's links, the
// lexical check below says nothing about where the path really ends up.
bool climbsAfterDescending(std::string_view target) {
  // "../../x" passes, as it climbs first; "a/../b" does not, because "a" may itself be a link.
  bool descended = false;
  for (auto part : splitPath(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descended) return true;
    } else {
      descended = true;
    }
  }
  return false;
}

Error archiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  int err = archive_errno(a);
  std::string text = strf("%s: %s", what, msg ? msg : "archive read failed");
  // Keeps the system error number when libarchive has one, so callers can still tell the cause.
  if (err > 0) return Error(text, ErrKind::Errno, err);
  return Error(text);
}

// Creates the directories of rel (relative, clean) under dest. Every existing
// element below dest must be a real directory; during unpacking nothing else can
// be there, and this keeps it that way should something change.
Status makeDirs(const std::string& dest, std::string_view rel) {
  std::string path = dest;
  if (rel == "." || rel.empty()) return ok();
  for (auto part : splitPath(rel)) {
    path += "/";
    path += part;
    if (::mkdir(path.c_str(), 0755) == 0) {
      // The umask must not decide what the installed bundle's modes are.
      if (::chmod(path.c_str(), 0755) != 0) return fail(Error::fromErrno(errno, "chmod " + path));
      continue;
    }
    // An existing element is normal, as entries share parents. lstat is used so that a symlink to
    // a directory is refused instead of followed.
    if (errno != EEXIST) return fail(Error::fromErrno(errno, "mkdir " + path));
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
    if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "mkdir " + path));
  }
  return ok();
}

Status makeDest(const std::string& dest) {
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  if (ec) return fail(Error(strf("mkdir %s: %s", dest, ec.message()), ErrKind::Errno, ec.value()));
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "stat " + dest));
  if (!S_ISDIR(st.st_mode)) return fail(Error::fromErrno(ENOTDIR, "mkdir " + dest));
  return ok();
}

Status writeFile(struct archive* a, const std::string& path, int64_t size, bool executable, bool sparse) {
  const mode_t mode = executable ? 0755 : 0644;
  // O_EXCL makes an existing path an error, so an entry never overwrites a file or writes through
  // a link.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno(errno, "create " + path).wrap("archive write failed"));
  auto failed = [&](Error cause) {
    ::close(fd);
    return fail(cause.wrap("archive write failed"));
  };
  int64_t data = 0;
  int64_t end = 0;
  for (;;) {
    const void* buf = nullptr;
    size_t len = 0;
    la_int64_t offset = 0;
    int r = archive_read_data_block(a, &buf, &len, &offset);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return failed(archiveError(a, "read " + path));
    // The offset is tested first, so size - offset cannot go negative, and no sum can overflow.
    // With size 10 and offset 8, a block of 3 bytes is refused because only 2 remain.
    if (offset < 0 || offset > size || static_cast<int64_t>(len) > size - offset) {
      return failed(Error("entry data beyond its size"));
    }
    const char* p = static_cast<const char*>(buf);
    size_t done = 0;
    // pwrite may write less than asked; the loop goes on from the bytes already done.
    while (done < len) {
      ssize_t w = ::pwrite(fd, p + done, len - done, offset + static_cast<int64_t>(done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return failed(Error::fromErrno(errno, "write " + path));
      }
      done += static_cast<size_t>(w);
    }
    data += static_cast<int64_t>(len);
    end = std::max(end, offset + static_cast<int64_t>(len));
  }
  // Sparse entries leave holes, at the end too; everything else arrives whole.
  if (!sparse && data != size) return failed(Error("short entry data"));
  // With a size of 100 and the last data ending at 60, the file is extended to 100 and the gap
  // reads as zeros.
  if (end < size && ::ftruncate(fd, size) != 0) return failed(Error::fromErrno(errno, "truncate " + path));
  // The mode given to open is cut by the umask; this sets it exactly.
  if (::fchmod(fd, mode) != 0) return failed(Error::fromErrno(errno, "chmod " + path));
  if (::fsync(fd) != 0) return failed(Error::fromErrno(errno, "sync " + path));
  // Does not go through failed, which would close the descriptor a second time.
  if (::close(fd) != 0) return fail(Error::fromErrno(errno, "close " + path).wrap("archive write failed"));
  return ok();
}

}  // namespace

std::string bundleRoot(std::string_view platform) { return platform == "macos" ? "VESK.app" : "VESK"; }

// Resolves "." and ".." on the text alone: "a/./b/../c" gives "a/c", "../x" stays as it is,
// "/../x" gives "/x", and an empty path gives ".". Comparing a name with its cleaned form
// therefore shows whether it was in plain form already.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> out;
  for (auto part : splitPath(p)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(part);
      }
      continue;
    }
    out.push_back(part);
  }
  std::string s = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i) s += "/";
    s += out[i];
  }
  if (s.empty()) return ".";
  return s;
}

// Stops at the first refused entry and leaves what was already unpacked in dest, so the caller
// must not use dest unless this returns ok.
Status Extract(const std::string& archivePath, const std::string& dest, std::string_view platform) {
  std::unique_ptr<struct archive, decltype(&archive_read_free)> holder(archive_read_new(), archive_read_free);
  struct archive* a = holder.get();
  if (!a) return fail("archive: out of memory");
  // Only the built-in zlib decoder: never an outside gzip program.
  if (archive_read_support_filter_gzip(a) != ARCHIVE_OK) return fail(archiveError(a, "gzip"));
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archivePath.c_str(), 1 << 16) != ARCHIVE_OK) {
    return fail(archiveError(a, "open " + archivePath));
  }

  const std::string root = bundleRoot(platform);
  const std::string rootSlash = root + "/";
  const bool macos = platform == "macos";
  std::set<std::string> seen;
  std::map<std::string, std::string> links;
  uint64_t processed = 0;
  int64_t total = 0;
  bool first = true;

  for (;;) {
    struct archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return fail(archiveError(a, "read " + archivePath));
    // The filter is known only after the first header has been read. Checking it here means dest
    // is not even created for an archive that is not gzip.
    if (first) {
      first = false;
      if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
        return fail("archive is not gzip-compressed", ErrKind::Refused);
      if (auto d = makeDest(dest); !d) return d;
    }

    if (processed > kMaxArchiveEntries) return fail("too many files", ErrKind::Refused);
    ++processed;

    const char* rawName = archive_entry_pathname(entry);
    if (!rawName) return fail("unsafe archive path", ErrKind::Refused);
    std::string name = rawName;
    // Directory entries usually end in a slash. Only one is removed, so "VESK//" becomes "VESK/"
    // and fails the clean test below.
    if (name.ends_with("/")) name.pop_back();
    // The comparison refuses "./VESK/x", "VESK//x" and "VESK/../x" alike, so later steps can join
    // the name to dest as it stands.
    if (name.empty() || name.size() > kMaxEntryName || hasForbiddenByte(name) || cleanPath(name) != name) {
      return fail("unsafe archive path", ErrKind::Refused);
    }
    // The slash matters: a plain prefix test would let "VESK-other/x" through.
    if (name != root && !name.starts_with(rootSlash)) return fail("unsafe archive path", ErrKind::Refused);

    // Windows file names ignore case, so "VESK/A.dll" and "VESK/a.dll" would land on one file. The
    // lowered form is only the lookup key; the file keeps its own spelling.
    std::string key = platform == "windows" ? lowerUTF8(name) : name;
    if (!seen.insert(std::move(key)).second) return fail("duplicate archive path", ErrKind::Refused);

    // Parents are created even for links and for archives that carry no directory entries.
    if (auto d = makeDirs(dest, dirName(name)); !d) return d;
    const std::string target = dest + "/" + name;

    const mode_t type = archive_entry_filetype(entry);
    // Checked before the type, because a hard link can otherwise look like a regular file.
    if (archive_entry_hardlink(entry) != nullptr) return fail("unsupported archive entry", ErrKind::Refused);
    if (type == AE_IFREG) {
      if (!archive_entry_size_is_set(entry)) return fail("unsupported archive entry", ErrKind::Refused);
      const int64_t size = archive_entry_size(entry);
      // The size is bounded on its own before it enters the sum, and total grows only by sizes
      // that passed.
      if (size < 0 || size > kMaxFileBytes || total + size > kMaxTotalBytes)
        return fail("archive too large", ErrKind::Refused);
      total += size;
      // The archive's mode is reduced to one question, whether anyone may execute the file: 0700
      // becomes 0755 and 0640 becomes 0644.
      const bool exec = (archive_entry_perm(entry) & 0111) != 0;
      if (auto w = writeFile(a, target, size, exec, archive_entry_sparse_count(entry) > 0); !w) return w;
    } else if (type == AE_IFLNK) {
      const char* rawTarget = archive_entry_symlink(entry);
      std::string linkTarget = rawTarget ? rawTarget : "";
      if (!macos || linkTarget.starts_with("/") || hasForbiddenByte(linkTarget))
        return fail("unsafe link", ErrKind::Refused);
      // A link is resolved from its own directory. For "VESK.app/A/cur", the target "../B" gives
      // "VESK.app/B" and is kept, while "../../x" gives "x" and is refused; ".." gives the root
      // itself and is refused too.
      std::string resolved = cleanPath(dirName(name) + "/" + linkTarget);
      if (!resolved.starts_with(rootSlash) || climbsAfterDescending(linkTarget))
        return fail("escaping link", ErrKind::Refused);
      // Recorded only; the name is already in seen, so no later entry can claim it.
      links[name] = std::move(linkTarget);
    } else if (type == AE_IFDIR) {
      if (auto d = makeDirs(dest, name); !d) return d;
    } else {
      return fail("unsupported archive entry", ErrKind::Refused);
    }
  }
  if (first) {
    // An archive without entries still has to be what it claims to be.
    if (archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)
      return fail("archive is not gzip-compressed", ErrKind::Refused);
  }

  // Links last: no file of the archive can be written through one of them.
  for (const auto& [name, linkTarget] : links) {
    const std::string path = dest + "/" + name;
    struct stat st;
    // Anything at the path is a conflict, for example a directory made because another entry lies
    // below the link's name. As parents of links are real directories by now, no link is created
    // through another one.
    if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return fail("link conflicts with files", ErrKind::Refused);
    int rc;
    do {
      rc = ::symlink(linkTarget.c_str(), path.c_str());
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return fail(Error::fromErrno(errno, "symlink " + path));
  }
  return ok();
}

}  // namespace vesk::desktopupdate
