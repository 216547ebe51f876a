/*
 * Finds free loopback ports for programs about to start and waits until such a program accepts TCP
 * connections. Free ports are found by binding a socket and closing it again, so a returned number
 * is not reserved and should be used soon. The wait alternates a liveness check, one bounded
 * connect attempt and a pause until one of them or the deadline settles the result.
 */
#include "core/proc/ports.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/format.h"
#include "common/unique_fd.h"
#include "platform/netif.h"

namespace vesk::core {

namespace {

// Takes a dotted IPv4 address with a port from 1 to 65535; "localhost:80" gives nothing, as
// inet_pton resolves no names.
std::optional<sockaddr_in> parseV4(const std::string& address) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  std::string host = address.substr(0, colon);
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) return std::nullopt;
  char* end = nullptr;
  long port = std::strtol(address.c_str() + colon + 1, &end, 10);
  if (!end || *end || port <= 0 || port > 65535) return std::nullopt;
  sa.sin_port = htons(uint16_t(port));
  return sa;
}

// One connect attempt bounded by `limit`.
bool dialOnce(const sockaddr_in& sa, Duration limit) {
  // Non-blocking, so connect returns at once and the poll below can enforce the limit.
  UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!s) return false;
  int r = ::connect(s.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
  if (r == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{s.get(), POLLOUT, 0};
  int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  if (::poll(&p, 1, ms) <= 0) return false;
  // Writable only means the attempt has ended, perhaps in refusal; SO_ERROR tells which.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, &err, &len);
  return err == 0;
}

Result<int> bindLoopback(int type, int port) {
  UniqueFd s(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  if (!s) return fail(Error::fromErrno(errno, "socket"));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  std::string op = strf("listen %s 127.0.0.1:%d", type == SOCK_STREAM ? "tcp" : "udp", port);
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail(Error::fromErrno(errno, op));
  if (type == SOCK_STREAM && ::listen(s.get(), 1) != 0) return fail(Error::fromErrno(errno, op));
  // With port 0 the kernel picks the number, so it has to be read back.
  socklen_t len = sizeof sa;
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&sa), &len) != 0)
    return fail(Error::fromErrno(errno, "getsockname"));
  return int(ntohs(sa.sin_port));
}

}  // namespace

Error errPortTimeout() { return Error::timeout(kErrPortTimeout).setTag(kTagPortTimeout); }
bool isPortTimeout(const Error& e) { return e.is(kTagPortTimeout); }
bool isProcessExited(const Error& e) { return e.is(kTagProcessExited); }

Status waitTCP(const Context& ctx, const std::string& address, Duration limit, const std::function<bool()>& alive,
               WaitTCPOptions opt) {
  auto sa = parseV4(address);
  TimePoint deadline = SteadyClock::now() + limit;
  const bool shortStart = opt.firstStep > Duration::zero();
  Duration step = shortStart ? std::min(opt.firstStep, opt.pollEvery) : opt.pollEvery;
  // The young wait's cap; a first step above it is kept, not shortened.
  const Duration fastCap = std::min(opt.pollEvery, std::max(opt.fastStep, step));
  // Counted from the pauses themselves, so the schedule is the same whatever
  // the clock (and under the tests' sleep seam).
  Duration paused{};
  while (SteadyClock::now() < deadline) {
    // Checked before dialling, so another program's listener on this port is not taken for
    // readiness once the process has exited.
    if (alive && !alive()) return fail(Error::sentinel(kTagProcessExited, kErrProcessExited));
    if (sa && dialOnce(*sa, opt.dialLimit)) return ok();
    const bool slept = opt.sleep ? opt.sleep(ctx, step) : ctx.sleepFor(step);
    if (!slept || ctx.done()) return fail(ctx.errOrCanceled());
    paused += step;
    // With firstStep 10 ms, fastStep 50, fastFor 100 and pollEvery 200, the pauses are 10, 20, 40,
    // 50, 100, then 200 each.
    if (shortStart) step = std::min(step * 2, paused < opt.fastFor ? fastCap : opt.pollEvery);
  }
  return fail(errPortTimeout());
}

Result<int> freePort() { return bindLoopback(SOCK_STREAM, 0); }

Result<int> freeUDPTCP() {
  for (int round = 0; round < 20; ++round) {
    auto port = freePort();
    if (!port) return port;
    // TCP chose the number and UDP must be able to bind it too; if not, the next round tries a new
    // one. A TCP failure ends the search at once.
    if (bindLoopback(SOCK_DGRAM, *port)) return port;
  }
  return fail(Error(kErrNoFreePort));
}

bool TunUp(const std::string& name) {
  auto i = platform::interfaceByName(name);
  return i && i->up;
}

}  // namespace vesk::core
