/*
 * Keeps a link's mode as octal text in an extended attribute, through calls that act on the link
 * itself, not its target.
 */
#include "platform/linkmode.h"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <charconv>

namespace vesk::platform {

namespace {
constexpr const char* kAttr = "trusted.vesk.linkmode";
}

Result<mode_t> linkPermBits(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  if (!S_ISLNK(st.st_mode)) return static_cast<mode_t>(st.st_mode & 07777);
  char buf[16];
  ssize_t n = ::lgetxattr(path.c_str(), kAttr, buf, sizeof buf);
  if (n < 0) {
    // ENOTSUP means a filesystem without such attributes; it reads like a link that has none.
    if (errno == ENODATA || errno == ENOTSUP) return static_cast<mode_t>(0777);
    return fail(Error::fromErrno(errno, "lgetxattr " + path));
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(buf, buf + n, v, 8);
  // Only a whole octal value counts: "755" gives 0755, but "75x" or "17777" falls back to 0777.
  if (ec != std::errc() || p != buf + n || v > 07777) return static_cast<mode_t>(0777);
  return static_cast<mode_t>(v);
}

Status setLinkPermBits(const std::string& path, mode_t bits) {
  char buf[16];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, static_cast<unsigned>(bits & 07777), 8);
  (void)ec;
  if (::lsetxattr(path.c_str(), kAttr, buf, static_cast<size_t>(p - buf), 0) != 0)
    return fail(Error::fromErrno(errno, "lchmod " + path));
  return ok();
}

}  // namespace vesk::platform
