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
#include <ctime>
#include <map>
#include <optional>

#include "core/config/xray.h"
#include "ipc/protocol.h"
#include "platform/line_reader.h"
#include "platform/unix_dial.h"
#include "service/commands.h"
#include "service/ctl_io.h"
#include "service/owner_socket.h"

namespace vesk::service {

namespace {

using Clock = CtlEnv::Clock;
using OJson = nlohmann::ordered_json;
using ctlio::errLine;
using ctlio::millisLeft;
using ctlio::outLine;

int usage() {
  std::string u = usageText();
  std::fwrite(u.data(), 1, u.size(), stderr);
  std::fflush(stderr);
  return 2;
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

  auto conn = platform::dialUnix(Context(), socketForUID(env.paths, ::getuid()), env.connectLimit);
  if (!conn) {
    errLine("служба недоступна: " + conn.error().message());
    return 1;
  }
  const int fd = conn->get();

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

  if (auto sent = writeAll(fd, ipc::encodeRequest(req), Clock::now() + env.limit); !sent) {
    errLine(sent.error().message());
    return 1;
  }
  return waitControlReply(fd, cmd, env.now() + env.limit, env);
}

}  // namespace vesk::service
