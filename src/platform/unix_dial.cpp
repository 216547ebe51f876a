/*
 * Opens a stream connection to a unix socket within a time limit. Each attempt uses a fresh
 * non-blocking socket: a full accept queue leads to a pause and another attempt, while a connect
 * still in progress is awaited with poll.
 */
#include "platform/unix_dial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace vesk::platform {

namespace {

constexpr auto kBusyRetry = std::chrono::milliseconds(10);

// Rounded up, so that 0.3 ms left waits 1 ms rather than polling with 0.
int millisLeft(TimePoint deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
  if (left <= 0) return 0;
  return int(std::min<long long>(left, 1 << 30));
}

}  // namespace

Result<UniqueFd> dialUnix(const Context& parent, const std::string& path, Duration limit) {
  const std::string op = "dial unix " + path;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // A path exactly as long as sun_path is refused too, because the copy below also needs room for
  // the terminating zero.
  if (path.size() >= sizeof a.sun_path) return fail(Error::fromErrno(ENAMETOOLONG, op));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const TimePoint deadline = SteadyClock::now() + limit;
  const Context ctx = parent.withDeadline(deadline);
  auto ended = [&]() -> Error {
    // Our own limit is the usual socket time-out; the caller's end stays its own.
    if (parent.done()) return parent.errOrCanceled().wrap(op + ": " + parent.errOrCanceled().message());
    return Error::timeout(op + ": i/o timeout");
  };
  for (;;) {
    if (ctx.done()) return fail(ended());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return fail(Error::fromErrno(errno, "socket"));
    int r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = r == 0 ? 0 : errno;
    if (e == EAGAIN) {
      fd.reset();
      // The pause is cut to the time left, so it does not run past the deadline.
      if (!ctx.sleepFor(std::min<Duration>(kBusyRetry, deadline - SteadyClock::now())) && ctx.done())
        return fail(ended());
      continue;
    }
    // An interrupted connect goes on in the background, so it is awaited like one in progress
    // instead of being called again.
    if (e == EINPROGRESS || e == EINTR) {
      struct pollfd p {fd.get(), POLLOUT, 0};
      int n;
      do n = ::poll(&p, 1, millisLeft(deadline));
      while (n < 0 && errno == EINTR);
      if (n <= 0) return fail(ended());
      socklen_t len = sizeof e;
      // Writability only says that the connect has finished; SO_ERROR tells whether it succeeded,
      // with 0 for success.
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e != 0) return fail(Error::fromErrno(e, op));
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
}

}  // namespace vesk::platform
