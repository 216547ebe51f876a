/*
 * Replaces a file so that a reader finds either the old content or the complete new content. The
 * data goes to a temporary file beside the target, which keeps the rename within one directory,
 * and is synced before it takes the final name. Syncing after the rename instead could leave a
 * short file under that name after a crash.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk {

namespace {
std::string dirOf(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}
}  // namespace

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + dir));
  int r = ::fsync(fd);
  // Saved now, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (r != 0) return fail(Error::fromErrno(e, "sync " + dir));
  return ok();
}

Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  const std::string tmp = path + ".tmp";
  // O_NOFOLLOW makes the open fail on a symbolic link at the temporary name instead of truncating
  // the file it points to.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + tmp));
  auto abandon = [&](int err, const char* what) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno(err, std::string(what) + " " + tmp));
  };
  // O_CREAT honours the umask; the mode is part of the contract.
  if (::fchmod(fd, mode) != 0) return abandon(errno, "chmod");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return abandon(errno, "sync");
  // abandon is not used from here on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno(e, "close " + tmp));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(Error::fromErrno(e, "rename " + tmp));
  }
  // The new content is already in place, so an error from this step does not mean that the old
  // file is still there.
  return syncDir(dirOf(path));
}

Status writeJSON(const std::string& path, const nlohmann::json& value) {
  // The replace handler substitutes invalid UTF-8 in strings, where the default one would throw.
  return writeFileAtomic(path, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 0600);
}

}  // namespace vesk
