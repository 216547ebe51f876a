/*
 * Copies one regular byte stream into a newly created file and reports success only once the data
 * and mode are synced and the close has succeeded. After creation, every failure removes the new
 * file, so the destination is either complete or gone.
 */
#include "desktopupdate/copy_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/unique_fd.h"

namespace vesk::desktopupdate {

Status copyFile(const std::string& src, const std::string& dst, mode_t perm) {
  // 0755 passes; 0664 fails on the group write bit, and 04755 fails because setuid lies outside
  // 0777.
  if ((perm & (S_IWGRP | S_IWOTH)) != 0 || (perm & ~static_cast<mode_t>(0777)) != 0) {
    return fail("unsafe copy permissions", ErrKind::Refused);
  }
  UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(Error::fromErrno(errno, "open " + src));
  // O_EXCL makes an existing destination fail here, before abandon exists, so that file is never
  // unlinked.
  UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm));
  if (!out) return fail(Error::fromErrno(errno, "create " + dst));
  auto abandon = [&](Error e) {
    out.reset();
    ::unlink(dst.c_str());
    return fail(std::move(e));
  };
  std::string buf(1 << 18, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Error::fromErrno(errno, "read " + src));
    }
    if (n == 0) break;
    size_t off = 0;
    // write may accept fewer bytes than asked, so off moves on until the chunk is out.
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(Error::fromErrno(errno, "write " + dst));
      }
      off += static_cast<size_t>(w);
    }
  }
  // The creation mode went through the umask; the copy's mode is part of the contract.
  if (::fchmod(out.get(), perm) != 0) return abandon(Error::fromErrno(errno, "chmod " + dst));
  if (::fsync(out.get()) != 0) return abandon(Error::fromErrno(errno, "sync " + dst));
  // The close's own result matters (a deferred write error shows there).
  if (::close(out.release()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int e = errno;
    ::unlink(dst.c_str());
    return fail(Error::fromErrno(e, "close " + dst));
  }
  return ok();
}

}  // namespace vesk::desktopupdate
