#include "service/ctl.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "common/format.h"
#include "core/config/xray.h"
#include "ipc/protocol.h"
#include "service/commands.h"
#include "service/owner_socket.h"

namespace vesk::service {

namespace {

using Clock = std::chrono::steady_clock;

void errLine(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}
void outLine(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

Result<int> dial(const std::string& path, std::chrono::milliseconds limit) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return fail(Error::fromErrno(ENAMETOOLONG, "dial unix " + path));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(Error::fromErrno(errno, "socket"));
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r != 0 && errno == EINPROGRESS) {
    struct pollfd p {fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) {
      ::close(fd);
      return fail(Error::timeout("dial unix " + path + ": i/o timeout"));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr) {
      ::close(fd);
      return fail(Error::fromErrno(soerr, "dial unix " + path));
    }
  } else if (r != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(e, "dial unix " + path));
  }
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  Result<std::string> line(Clock::time_point deadline) {
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return fail(Error::timeout("read unix: i/o timeout"));
      struct pollfd p {fd_, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(left));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return fail(Error::fromErrno(errno, "read unix"));
      if (r == 0) return fail(Error::timeout("read unix: i/o timeout"));
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n == 0) return fail(Error("EOF", ErrKind::Eof));
      if (n < 0) return fail(Error::fromErrno(errno, "read unix"));
      if (buf_.size() + static_cast<size_t>(n) > (1u << 20) && buf_.find('\n') == std::string::npos)
        return fail(Error("bufio: buffer full"));
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

int evaluate(const std::optional<core::State>& st, int64_t attempt) {
  if (!st || st->Attempt != attempt) return -1;
  if (st->Status == "connected") return 0;
  if (st->Status == "error" || st->Status == "offline") return 3;
  return -1;
}

int waitControlReply(int fd, const std::string& cmd, Clock::time_point limit) {
  Reader reader(fd);
  int64_t attempt = -1;
  bool answered = false;
  std::map<int64_t, core::State> seen;
  const bool follows = cmd == "watch" || cmd == "connect" || cmd == "disconnect";
  while (Clock::now() < limit) {
    auto line = reader.line(limit);
    if (!line) {
      errLine("канал закрыт: " + line.error().message());
      return 1;
    }
    auto decoded = ipc::decodeResponse(*line);
    ipc::Response r = decoded ? *decoded : ipc::Response{};
    if (r.Event == "state") {
      if (follows && r.State) outLine(clockNow() + " state " + core::toJSON(*r.State).dump());
      if (cmd == "connect") {
        if (answered || !r.State) {
          if (int o = evaluate(r.State, attempt); o >= 0) return o;
        } else {
          seen[r.State->Attempt] = *r.State;
        }
      }
      if (cmd == "disconnect" && answered && r.State && r.State->Status == "idle") return 0;
      continue;
    }
    if (r.ID != 1) continue;
    if (r.Result && r.Result->is_object() && r.Result->contains("attempt") && (*r.Result)["attempt"].is_number())
      attempt = (*r.Result)["attempt"].get<int64_t>();
    std::string again = ipc::encodeResponse(r);
    again.pop_back();
    outLine(again);
    if (!r.OK) return 1;
    if (cmd == "connect") {
      if (int o = evaluate(r.State, attempt); o >= 0) return o;
      if (auto it = seen.find(attempt); it != seen.end())
        if (int o = evaluate(it->second, attempt); o >= 0) return o;
    }
    if (cmd == "disconnect" && r.State && r.State->Status == "idle") return 0;
    if (!follows) return 0;
    answered = true;
  }
  return 4;
}

}  // namespace

int ctl(const std::vector<std::string>& args, const CtlEnv& env) {
  if (args.empty()) {
    std::string u = usageText();
    std::fwrite(u.data(), 1, u.size(), stderr);
    return 2;
  }
  const std::string& cmd = args[0];
  ipc::Request req;
  req.ID = 1;
  req.Cmd = cmd == "watch" ? "status" : cmd;
  if (cmd == "connect") {
    if (args.size() < 2) {
      std::string u = usageText();
      std::fwrite(u.data(), 1, u.size(), stderr);
      return 2;
    }
    std::ifstream in(args[1], std::ios::binary);
    if (!in) {
      errLine(Error::fromErrno(errno, "open " + args[1]).message());
      return 1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    auto profiles = core::ParseSubscription(ss.str());
    if (!profiles) {
      errLine(profiles.error().message());
      return 1;
    }
    long long index = 0;
    if (args.size() > 2) {
      const std::string& a = args[2];
      auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), index);
      if (ec != std::errc() || p != a.data() + a.size()) index = 0;
    }
    if (index < 0 || static_cast<size_t>(index) >= profiles->size()) {
      errLine("нет профиля " + std::to_string(index));
      return 1;
    }
    const auto& profile = (*profiles)[static_cast<size_t>(index)];
    req.Config = profile;
    if (profile.contains("remarks") && profile["remarks"].is_string()) req.Profile = profile["remarks"];
    req.Expect = core::ExpectedLocs(*profiles, static_cast<size_t>(index));
  }
  auto fd = dial(socketForUID(env.paths, ::getuid()), env.connectLimit);
  if (!fd) {
    errLine("служба недоступна: " + fd.error().message());
    return 1;
  }
  std::string line = ipc::encodeRequest(req);
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(*fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      errLine(Error::fromErrno(errno, "write unix").message());
      ::close(*fd);
      return 1;
    }
    off += static_cast<size_t>(n);
  }
  int status = waitControlReply(*fd, cmd, Clock::now() + env.limit);
  ::close(*fd);
  return status;
}

}  // namespace vesk::service
