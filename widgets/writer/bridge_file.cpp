/*
 * Replaces the snapshot file so that readers find either the old content or the new. write()
 * encodes first, opens and checks the directory, compares the existing file with the new snapshot,
 * then fills a temporary file, syncs it, closes it and renames it over the target. File names are
 * resolved against the one open directory descriptor, and a failure before the rename removes the
 * temporary file. container() supplies the directory URL from the bundle's dictionary and a
 * lookup.
 */
#include "bridge_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/random.h"
#include "common/unique_fd.h"
#include "widgets/writer/bridge_error.h"
#include "widgets/writer/bridge_input.h"

namespace vesk::widgets {

namespace {

Error writeError(std::string detail) { return bridgeError(WidgetBridgeError::write, std::move(detail)); }
Error containerError(std::string detail) {
  return bridgeError(WidgetBridgeError::container, std::move(detail));
}

// Closes now and reports the result (a write error can surface only here).
bool closeNow(UniqueFd& fd) {
  // Released before closing, so that the descriptor is not closed a second time when the close
  // fails.
  int f = fd.release();
  return f < 0 || ::close(f) == 0;
}

// Upper-case text form of a random (version 4) UUID.
Result<std::string> newUUID() {
  unsigned char b[16];
  if (auto st = randBytes(b, sizeof b); !st) return fail(st.error());
  // Sets the version and variant bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes
  // 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  char out[37];
  std::snprintf(out, sizeof out,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out, 36);
}

// The mask includes the setuid, setgid and sticky bits, so the mode must be exactly 0600; 0644 and
// 04600 both fail.
bool trustedFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 07777) == 0600;
}

// The existing snapshot may be replaced only when it is ours, sound, and not newer
// than the new one.
Status checkExisting(int dirFd, const VeskMacWidgetSnapshot& next) {
  const std::string name(WidgetBridgeFile::filename);
  struct stat st;
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(writeError("existing snapshot cannot be looked up"));
  }
  if (!trustedFile(st)) return fail(writeError("existing snapshot is not trusted"));
  // O_NONBLOCK: should the name turn into a FIFO after the check, the open must not hang.
  UniqueFd fd(openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail(writeError("existing snapshot cannot be opened"));
  struct stat opened;
  // Device and inode tie the open descriptor to the entry checked by name; a file swapped in
  // between is refused.
  if (fstat(fd.get(), &opened) != 0 || !trustedFile(opened) || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return fail(writeError("existing snapshot changed while it was checked"));
  }
  auto bytes = WidgetBridgeInput::read(fd.get());
  if (!bytes) return fail(bytes.error());
  auto existing = VeskMacWidgetSnapshot::decodeBytes(*bytes);
  if (!existing) return fail(writeError("existing snapshot does not decode"));
  // Equal times pass, so the same observation can be written again.
  if (next.observedAt() < existing->observedAt()) {
    return fail(writeError("existing snapshot is newer"));
  }
  return ok();
}

}  // namespace

Result<Url> WidgetBridgeFile::container(const InfoDictionary& info, const ContainerLookup& resolve) {
  auto it = info.is_object() ? info.find(appGroupInfoKey) : info.end();
  if (!info.is_object() || it == info.end() || !it->is_string() ||
      it->get<std::string>() != expectedAppGroup) {
    return fail(bridgeError(WidgetBridgeError::configuration, "bundle names no app group"));
  }
  std::optional<Url> url;
  if (resolve) url = resolve(std::string(expectedAppGroup));
  if (!url || !url->isFileURL()) return fail(containerError("no container"));
  return *url;
}

Status WidgetBridgeFile::write(const VeskMacWidgetSnapshot& snapshot, const Url& directory,
                               const FaultHook& fault) {
  auto failAt = [&](std::string_view step) { return fault && fault(step); };

  auto encoded = snapshot.encodeText();
  if (!encoded || encoded->size() > WidgetBridgeInput::maximumBytes) {
    return fail(bridgeError(WidgetBridgeError::input, "snapshot cannot be encoded"));
  }
  auto path = directory.path();
  if (!path) return fail(containerError("container is not a file URL"));

  // Holding the directory open keeps the later steps in the same directory even if its path is
  // renamed meanwhile.
  UniqueFd dir(::open(path->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return fail(containerError("container cannot be opened"));
  struct stat dst;
  if (fstat(dir.get(), &dst) != 0 || !S_ISDIR(dst.st_mode) || dst.st_uid != geteuid() ||
      (dst.st_mode & S_IWOTH) != 0) {
    return fail(containerError("container is not trusted"));
  }

  if (auto st = checkExisting(dir.get(), snapshot); !st) return fail(st.error());

  auto uuid = newUUID();
  if (!uuid) return fail(writeError("no temporary name"));
  const std::string tmpName = ".vesk-widget-" + *uuid + ".tmp";
  UniqueFd tmp(openat(dir.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!tmp.valid()) return fail(writeError("temporary file cannot be created"));

  bool published = false;
  // Runs on every return until `published` is set. Being declared after `dir` and `tmp`, it is
  // destroyed before them, so the directory descriptor is still open for unlinkat.
  struct Cleanup {
    UniqueFd& tmp;
    int dirFd;
    const std::string& name;
    bool& published;
    ~Cleanup() {
      if (published) return;
      tmp.reset();
      unlinkat(dirFd, name.c_str(), 0);
    }
  } cleanup{tmp, dir.get(), tmpName, published};

  // The mode given to openat is reduced by the umask: 0277 would leave 0400, which the next
  // write's check of the existing file would refuse.
  if (failAt("chmod") || fchmod(tmp.get(), 0600) != 0) return fail(writeError("chmod failed"));
  const char* p = encoded->data();
  size_t left = encoded->size();
  while (left > 0) {
    ssize_t n;
    if (failAt("write")) {
      // Set explicitly, since a leftover EINTR would send the loop round again instead of failing.
      errno = EIO;
      n = -1;
    } else {
      n = ::write(tmp.get(), p, left);
    }
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(writeError("write failed"));
    p += n;
    left -= static_cast<size_t>(n);
  }
  // The content must reach the disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (failAt("fsync") || fsync(tmp.get()) != 0) return fail(writeError("fsync failed"));
  if (failAt("close") || !closeNow(tmp)) return fail(writeError("close failed"));
  if (failAt("rename") || renameat(dir.get(), tmpName.c_str(), dir.get(), std::string(filename).c_str()) != 0) {
    return fail(writeError("rename failed"));
  }
  // Set before the directory sync: if that fails, the caller gets an error although the new
  // snapshot has replaced the old one, and there is no temporary name left to remove.
  published = true;
  // The new file is in place already, but its directory entry is not yet durable.
  if (failAt("syncdir") || fsync(dir.get()) != 0) return fail(writeError("directory fsync failed"));
  return ok();
}

}  // namespace vesk::widgets
