/*
 * Checks who owns and can write a path before root relies on it, and reads a file's contents only
 * once that check has passed.
 */
#include "desktopupdate/protected.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"
#include "platform/trust.h"

namespace vesk::desktopupdate {

Status Protected(const std::string& path, bool dir) {
  auto breach = platform::trustBreachAt(path, dir ? platform::TrustRule::directory() : platform::TrustRule::file());
  if (!breach) return fail(breach.error());
  if (*breach != platform::TrustBreach::None) return fail(std::string(kUnprotectedPath), ErrKind::Refused);
  return ok();
}

Result<std::string> readProtected(const std::string& path, size_t max) {
  if (auto p = Protected(path, false); !p) return fail(p.error());
  // O_NOFOLLOW makes the open fail if the name has become a link since the check.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  // A longer file is cut at max without an error, so a caller that must notice passes its limit
  // plus one, as verifyArchive does.
  while (out.size() < max) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

}  // namespace vesk::desktopupdate
