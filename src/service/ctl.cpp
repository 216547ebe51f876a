#include "service/ctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "core/config/xray.h"
#include "ipc/protocol.h"
#include "service/commands.h"
#include "service/ctl_io.h"
#include "service/owner_socket.h"

namespace vesk::service {

namespace {

using Clock = CtlEnv::Clock;
using ctlio::errLine;
using ctlio::millisLeft;

int usage() {
  std::string u = usageText();
  std::fwrite(u.data(), 1, u.size(), stderr);
  std::fflush(stderr);
  return 2;
}

// Connects to the service socket within `limit`. A unix socket whose accept queue
// is full refuses a non-blocking connect with EAGAIN at once; that only means the
// service is busy, so it is tried again until the limit.
Result<int> dial(const std::string& path, std::chrono::milliseconds limit) {
  const std::string op = "dial unix " + path;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return fail(Error::fromErrno(ENAMETOOLONG, op));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(Error::fromErrno(errno, "socket"));
    int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int e = r == 0 ? 0 : errno;
    if (e == EAGAIN) {
      ::close(fd);
      int left = millisLeft(deadline, std::chrono::steady_clock::now());
      if (left == 0) return fail(Error::timeout(op + ": i/o timeout"));
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(left, 10)));
      continue;
    }
    if (e == EINPROGRESS || e == EINTR) {
      struct pollfd p {fd, POLLOUT, 0};
      int n;
      do n = ::poll(&p, 1, millisLeft(deadline, std::chrono::steady_clock::now()));
      while (n < 0 && errno == EINTR);
      if (n <= 0) {
        ::close(fd);
        return fail(Error::timeout(op + ": i/o timeout"));
      }
      socklen_t len = sizeof e;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) e = errno;
    }
    if (e != 0) {
      ::close(fd);
      return fail(Error::fromErrno(e, op));
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
}

// Writes all of `data` before `deadline`; a service that stops reading must not
// hold the client for ever.
Status writeAll(int fd, const std::string& data, Clock::time_point deadline) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return fail(Error::fromErrno(errno, "write unix"));
    struct pollfd p {fd, POLLOUT, 0};
    int r = ::poll(&p, 1, millisLeft(deadline, Clock::now()));
    if (r < 0 && errno != EINTR) return fail(Error::fromErrno(errno, "write unix"));
    if (r == 0) return fail(Error::timeout("write unix: i/o timeout"));
  }
  return ok();
}

// The whole file, or at most one byte more than a subscription may have, so that
// a device or an endless pipe given as FILE cannot exhaust memory; the parser then
// refuses it as too large.
Result<std::string> readSubscriptionFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + path));
  std::string body;
  char buf[65536];
  while (body.size() <= core::kMaxSubscriptionBytes) {
    size_t want = std::min(sizeof buf, core::kMaxSubscriptionBytes + 1 - body.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::fromErrno(e, "read " + path));
    }
    if (n == 0) break;
    body.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return body;
}

// The profile index: a decimal integer with an optional sign; anything else,
// including a number out of range, counts as 0.
long long profileIndex(const std::vector<std::string>& args) {
  if (args.size() < 3) return 0;
  std::string_view s = args[2];
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return 0;
  }
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

}  // namespace

int ctl(const std::vector<std::string>& args, const CtlEnv& env) {
  // Argument errors are reported whether or not the service runs.
  if (args.empty()) return usage();
  const std::string& cmd = args[0];
  if (cmd == "connect" && args.size() < 2) return usage();

  auto fd = dial(socketForUID(env.paths, ::getuid()), env.connectLimit);
  if (!fd) {
    errLine("служба недоступна: " + fd.error().message());
    return 1;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{*fd};

  ipc::Request req;
  req.ID = 1;
  req.Cmd = cmd == "watch" ? "status" : cmd;
  if (cmd == "connect") {
    auto body = readSubscriptionFile(args[1]);
    if (!body) {
      errLine(body.error().message());
      return 1;
    }
    auto profiles = core::ParseSubscription(*body);
    if (!profiles) {
      errLine(profiles.error().message());
      return 1;
    }
    long long index = profileIndex(args);
    if (index < 0 || static_cast<unsigned long long>(index) >= profiles->size()) {
      errLine("нет профиля " + std::to_string(index));
      return 1;
    }
    const auto& profile = (*profiles)[static_cast<size_t>(index)];
    if (profile.is_object()) {
      req.Config = profile;
      if (auto it = profile.find("remarks"); it != profile.end() && it->is_string()) req.Profile = *it;
    }
    req.Expect = core::ExpectedLocs(*profiles, static_cast<size_t>(index));
  }

  if (auto sent = writeAll(*fd, ipc::encodeRequest(req), Clock::now() + env.limit); !sent) {
    errLine(sent.error().message());
    return 1;
  }
  return waitControlReply(*fd, cmd, env.now() + env.limit, env);
}

}  // namespace vesk::service
