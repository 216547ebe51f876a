#include "core/relay/relay_splice.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::core::relaydetail {

#ifdef __linux__

PipePair openPipe(size_t capacity) {
  int fds[2];
  if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return {};
  // A larger pipe moves a whole burst per call; the default size still works.
  ::fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(capacity));
  return {fds[0], fds[1]};
}

ssize_t spliceMove(int from, int to, size_t n) {
  return ::splice(from, nullptr, to, nullptr, n, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
}

void unpaced(int fd) {
  // Reno is built into every kernel and open to unprivileged sockets.
  static constexpr char algorithm[] = "reno";
  ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, algorithm, sizeof algorithm - 1);
}

#else

void unpaced(int) {}

PipePair openPipe(size_t) { return {}; }

ssize_t spliceMove(int, int, size_t) {
  errno = ENOSYS;
  return -1;
}

#endif

void closePipe(PipePair& p) {
  if (p.r >= 0) ::close(p.r);
  if (p.w >= 0) ::close(p.w);
  p = {};
}

}  // namespace vesk::core::relaydetail
