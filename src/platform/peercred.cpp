/*
 * Checks a descriptor's domain, then its type, and only then reads the peer's credentials, so
 * other kinds of socket never reach SO_PEERCRED. Refusals carry a sentinel tag that callers can
 * map, while other system failures keep their errno.
 */
#include "platform/peercred.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>

namespace vesk::platform {

Result<PeerCred> peerCredentials(int fd) {
  if (fd < 0) return fail(Error::fromErrno(EINVAL));
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0) {
    // A pipe or regular file ends here, with the same tag as a socket of another family.
    if (errno == ENOTSOCK) return fail(Error::sentinel(kNotLocalSocket, "not a unix stream socket"));
    return fail(Error::fromErrno(errno));
  }
  len = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return fail(Error::fromErrno(errno));
  if (domain != AF_UNIX || type != SOCK_STREAM)
    return fail(Error::sentinel(kNotLocalSocket, "not a unix stream socket"));
  struct ucred cred {};
  len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return fail(Error::fromErrno(errno));
  // The kernel reports pid 0 and the overflow ids when it has no peer to describe.
  if (len != sizeof cred || cred.pid == 0 || cred.uid == static_cast<uid_t>(-1))
    return fail(Error::sentinel(kBadCredentials, "bad peer credentials"));
  return PeerCred{cred.pid, cred.uid, cred.gid};
}

}  // namespace vesk::platform
