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
#include "service/owner_socket.h"

namespace vesk::service {

namespace {

using Clock = CtlEnv::Clock;
using OJson = nlohmann::ordered_json;

// The client never holds more than this much of one line from the service.
constexpr size_t kReplyBuffer = 1 << 20;

void errLine(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}
void outLine(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

int usage() {
  std::string u = usageText();
  std::fwrite(u.data(), 1, u.size(), stderr);
  std::fflush(stderr);
  return 2;
}

// Rounded up, so that a wait never ends before its deadline.
int millisLeft(Clock::time_point deadline, Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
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

std::string clockNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

std::string compact(const OJson& j) {
  return ipc::htmlEscapeJSON(j.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// A result travels as a plain JSON tree: its objects come back with their keys in
// sorted order, as a generic JSON encoder writes them.
OJson generic(const OJson& v) {
  if (v.is_object()) {
    std::map<std::string, const OJson*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted.emplace(it.key(), &it.value());
    OJson o = OJson::object();
    for (const auto& [k, item] : sorted) o[k] = generic(*item);
    return o;
  }
  if (v.is_array()) {
    OJson a = OJson::array();
    for (const auto& item : v) a.push_back(generic(item));
    return a;
  }
  return v;
}

// The attempt number an answer's result names, if it names one.
std::optional<int64_t> attemptOf(const OJson& result) {
  if (!result.is_object()) return std::nullopt;
  auto it = result.find("attempt");
  if (it == result.end()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    if (!(d > -9.2e18 && d < 9.2e18)) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// 0 for "connected", 3 for "error" or "offline" of the attempt the answer named;
// -1 while the outcome is still open. Before the answer names an attempt no state
// counts, whatever its attempt number.
int evaluate(const std::optional<core::State>& st, std::optional<int64_t> attempt) {
  if (!st || !attempt || st->Attempt != *attempt) return -1;
  if (st->Status == "connected") return 0;
  if (st->Status == "error" || st->Status == "offline") return 3;
  return -1;
}

}  // namespace

int waitControlReply(int fd, const std::string& cmd, Clock::time_point limit, const CtlEnv& env) {
  // Lines longer than kReplyBuffer - 1 bytes (a "\r" included) end the client.
  platform::LineReader reader(fd, {.maxLine = kReplyBuffer - 1, .countCR = true, .keepUnterminated = false,
                                   .op = "read unix", .now = env.now});
  std::optional<int64_t> attempt;
  bool answered = false;
  std::map<int64_t, core::State> seen;
  const bool follows = cmd == "watch" || cmd == "connect" || cmd == "disconnect";
  while (env.now() < limit) {
    auto line = reader.readLine(limit);
    if (!line) {
      errLine("канал закрыт: " + line.error().message());
      return 1;
    }
    auto decoded = ipc::decodeResponse(*line);
    ipc::Response r = decoded ? *decoded : ipc::Response{};
    if (r.Event == "state") {
      if (follows) outLine(clockNow() + " state " + (r.State ? compact(core::toJSON(*r.State)) : "null"));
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
    if (r.Result && r.Result->is_null()) r.Result.reset();
    if (r.Result) {
      r.Result = generic(*r.Result);
      if (auto n = attemptOf(*r.Result)) attempt = *n;
    }
    std::string again = ipc::encodeResponse(r);
    again.pop_back();
    outLine(again);
    if (!r.OK) return 1;
    if (cmd == "connect") {
      if (int o = evaluate(r.State, attempt); o >= 0) return o;
      if (auto it = attempt ? seen.find(*attempt) : seen.end(); it != seen.end())
        if (int o = evaluate(it->second, attempt); o >= 0) return o;
    }
    if (cmd == "disconnect" && r.State && r.State->Status == "idle") return 0;
    if (!follows) return 0;
    answered = true;
  }
  return 4;
}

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
