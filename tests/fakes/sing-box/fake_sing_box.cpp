// A stand-in for sing-box, for tests on Linux. Started like the real program
// ("run -c stdin --disable-color", the configuration on standard input), it
// creates the TUN adapter named by the first tun inbound's "interface_name" in
// its own network namespace, gives it the first IPv4 and IPv6 addresses and brings it up,
// serves the clash-style control interface of "experimental"."clash_api" on
// "external_controller" (GET and PATCH "/configs", bearer "secret", starting in
// "default_mode") and removes the adapter on SIGTERM.
//
// While it runs it carries the traffic of its network namespace as the real
// program does with "auto_route": TCP and DNS of every process except the Xray
// core's go to the configuration's SOCKS5 outbound and DNS servers, nothing else
// leaves directly (redirect.h, carry.h). IPv6 is carried the same way when the
// inbound has an IPv6 address; without one it leaves directly, or with
// "strict_route" it is unreachable, as the real program routes it. The core is matched in the kernel by
// its user: the "core_uid" switch, or else the owner of the running process
// whose first argument is the configuration's "process_path" of the core (the
// real program matches the path itself; the core wrapper keeps the path as its
// first argument). SIGTERM removes every rule it installed. SIGKILL does too,
// a moment later, as the real program's routes go with its adapter: a watcher
// (PROGRAM-watch beside the program, watch.cpp) removes them once the program
// is gone without having done so, and the next start of the same adapter waits
// for that removal. "sing-box cleanup" removes every adapter's rules.
//
// Switches come from a JSON object in PROGRAM.fake.json next to the program's own
// path (argv[0]) or, failing that, in the file named by $VESK_FAKE_SINGBOX_CONFIG:
//   "journal": path       append one JSON line per event (start, up, request, term)
//   "ignore_term": true   SIGTERM is ignored (SIGKILL still ends it)
//   "exit_early": true    exit with status 1 right after reading the configuration
//   "exit_after_ms": N    exit with status 1 N ms after the adapter is up
//   "start_mode": M       start in mode M instead of "default_mode"
//   "pad_answer": N       GET answers are N bytes long (a "pad" member ahead of "mode")
//   "patch_status": N     PATCH answers status N and changes nothing
//   "patch_ignored": true PATCH answers 204 and changes nothing
//   "silent": true        the control interface accepts connections and never answers
//   "leak": true          answers the adapter's DNS address but carries nothing else: traffic
//                         of both families leaves directly while the adapter is up;
//                         "leak": "tunnel" only in configurations with a SOCKS outbound (the
//                         adapter that should carry leaks, the kill switch's blocker does not)
//   "ipv4_only": true     the inbound's IPv6 address is ignored: the adapter carries IPv4 only
//                         and IPv6 goes as without one (directly, or nowhere with strict_route)
//   "core_uid": N         the Xray core's user, instead of looking for its process
//   "lost_fails": true    PATCH to mode "lost" fails as on a kernel that cannot reject programs:
//                         status 500, the mode and the rules stay as they were
//
// Route rules are followed as far as the service's configurations need: the
// rule without conditions (or for every address) that first applies in the
// current mode, or else "final", decides whether the namespace's traffic is
// carried, rejected (a blocker: TCP is reset, the rest goes into the adapter) or
// leaves directly (the adapter's mode "lost", the app blocker; DNS is still
// hijacked). Programs that "reject" rules of the current mode name by
// "process_path", "process_path_regex" or "process_name" are rejected in the
// kernel, and those named by rules to the "direct" outbound leave around the
// adapter, the first rule that names a program deciding (programs.h); DNS of
// every program is hijacked all the same, as the adapter's port-53 rules come
// first. When that cannot be done, a PATCH into such a mode fails
// with status 500 and a blocker that needs it exits before its adapter is up.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <atomic>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "carry.h"
#include "programs.h"
#include "redirect.h"
#include "support/signals.h"

using nlohmann::json;

namespace {

json gSw = json::object();
std::mutex gMu;
std::string gMode;
std::string gSecret;

void journal(json ev) {
  std::string path = gSw.value("journal", std::string());
  if (path.empty()) return;
  ev["pid"] = ::getpid();
  std::lock_guard g(gMu);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = ev.dump() + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

void loadSwitches(const char* argv0) {
  std::string path;
  std::string self = argv0 ? argv0 : "";
  struct stat st;
  if (!self.empty() && self[0] == '/' && ::stat((self + ".fake.json").c_str(), &st) == 0) {
    path = self + ".fake.json";
  } else if (const char* e = std::getenv("VESK_FAKE_SINGBOX_CONFIG"); e && *e) {
    path = e;
  }
  if (path.empty()) return;
  std::ifstream f(path);
  json j = json::parse(f, nullptr, false);
  if (j.is_object()) gSw = j;
}

std::string gRedirected;  // the adapter whose redirect is installed
int gWatcher = -1;        // the write end of the watcher's pipe

// Tells the watcher that the rules are gone by this program's own hand.
void releaseWatcher() {
  if (gWatcher < 0) return;
  char said = 1;
  ssize_t n = ::write(gWatcher, &said, 1);
  (void)n;
  ::close(gWatcher);
  gWatcher = -1;
}
json gCfg;
// The mode's kernel state, changed only under gApplyMu (never under gMu, which
// the journal takes).
std::mutex gApplyMu;
std::optional<fakesb::RedirectPlan> gPlan;
std::unique_ptr<fakesb::ProgramBlock> gBlock;

// Puts the kernel's rules into the shape `mode` asks for; an error text, with
// the rules as they were. Programs are rejected before anything goes direct and
// let go only after carrying is back.
std::optional<std::string> applyMode(const std::string& mode, const std::string& tun) {
  fakesb::ProgramRules rules = fakesb::programRules(gCfg, mode);
  bool direct = fakesb::catchAll(gCfg, mode) == "direct";
  std::unique_ptr<fakesb::ProgramBlock> started;
  if (!rules.empty()) {
    if (mode == "lost" && rules.rejects() && gSw.value("lost_fails", false))
      return std::string("program rules: unavailable (test switch)");
    if (gBlock) {
      gBlock->setRules(rules);
    } else if (auto err = fakesb::ProgramBlock::start(tun, fakesb::markOf(tun), rules, started)) {
      return "program rules: " + *err;
    }
  }
  if (gPlan)
    if (auto err = fakesb::setDirect(*gPlan, direct)) return "auto_route: " + *err;
  if (started) gBlock = std::move(started);
  if (rules.empty()) gBlock.reset();
  journal({{"event", "rules"}, {"mode", mode}, {"direct", direct}, {"programs", bool(gBlock)}});
  return std::nullopt;
}

[[noreturn]] void fatal(const std::string& msg) {
  std::cout << "FATAL[0000] " << msg << std::endl;
  journal({{"event", "fatal"}, {"message", msg}});
  if (!gRedirected.empty()) fakesb::removeRedirect(gRedirected);
  releaseWatcher();
  std::_Exit(1);
}

// Takes the adapter's name (a name in the network namespace's abstract socket
// space, so nothing stays on disk; a killed predecessor's watcher holds it until
// its rules are gone) and starts the watcher, which shares the name and holds
// the read end of a pipe only this program writes.
void startWatcher(const std::string& tun) {
  int held = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (held < 0) fatal(std::string("watcher: socket: ") + std::strerror(errno));
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  const std::string text = "vesk-fake-sing-box." + tun;
  std::memcpy(name.sun_path + 1, text.data(), std::min(text.size(), sizeof name.sun_path - 1));
  const auto len = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + std::min(text.size(), sizeof name.sun_path - 1));
  for (int tries = 0; ::bind(held, reinterpret_cast<sockaddr*>(&name), len) != 0; ++tries) {
    if (errno != EADDRINUSE || tries >= 3000) fatal("watcher: the adapter's name " + text + ": " + std::strerror(errno));
    ::usleep(10000);
  }
  std::error_code ec;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  const std::string program = self + "-watch";
  int pipeFds[2];
  if (ec || ::pipe2(pipeFds, O_CLOEXEC) != 0) fatal("watcher: " + program);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeFds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, held, 3);
  // Its own session: a signal to this program's group leaves the watcher.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
  std::string arg0 = program, arg1 = tun;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid;
  int err = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipeFds[0]);
  if (err != 0) fatal("watcher: " + program + ": " + std::strerror(err));
  gWatcher = pipeFds[1];
  // The name stays taken by this program's descriptor until it ends.
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The core's process names and paths, from the route rules that send it direct.
void corePrograms(const json& cfg, std::vector<std::string>& paths, std::vector<std::string>& names) {
  if (!cfg.contains("route") || !cfg["route"].contains("rules") || !cfg["route"]["rules"].is_array()) return;
  for (const auto& r : cfg["route"]["rules"]) {
    if (!r.is_object() || r.value("outbound", "") != "direct") continue;
    for (const char* key : {"process_path", "process_name"})
      if (r.contains(key) && r[key].is_array())
        for (const auto& v : r[key])
          if (v.is_string()) (std::string(key) == "process_path" ? paths : names).push_back(v.get<std::string>());
  }
}

// The user of the running Xray core, found by its first argument.
std::optional<unsigned> coreUid(const json& cfg) {
  if (gSw.contains("core_uid") && gSw["core_uid"].is_number_unsigned()) return gSw["core_uid"].get<unsigned>();
  std::vector<std::string> paths, names;
  corePrograms(cfg, paths, names);
  // Processes come and go while the list is read: errors only end the search.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::string pid = it->path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == std::to_string(::getpid())) continue;
    std::string cmd = slurp("/proc/" + pid + "/cmdline");
    std::string argv0 = cmd.substr(0, cmd.find('\0'));
    std::string base = argv0.substr(argv0.rfind('/') + 1);
    bool match = std::find(paths.begin(), paths.end(), argv0) != paths.end() ||
                 std::find(names.begin(), names.end(), base) != names.end();
    if (!match) continue;
    struct stat st;
    if (::stat(("/proc/" + pid).c_str(), &st) == 0) return unsigned(st.st_uid);
  }
  return std::nullopt;
}

// Starts the listeners and the redirects to them; the plan, for the routing
// that follows once the adapter is up. `inet6`: the adapter has an IPv6 address.
std::optional<fakesb::RedirectPlan> carry(const json& cfg, const std::string& tun, bool inet6, bool strict) {
  fakesb::CarryConfig cc;
  if (auto err = fakesb::readCarryConfig(cfg, cc)) fatal("carry: " + *err);
  const json sw = gSw.value("leak", json(false));
  const bool leak = sw == json(true) || (sw == json("tunnel") && cc.socksPort > 0);
  if (leak) journal({{"event", "leak"}});
  cc.directMark = fakesb::markOf(tun);
  cc.inet6 = inet6 && !leak;
  fakesb::Carrier listeners;
  auto mode = [] {
    std::lock_guard g(gMu);
    return gMode;
  };
  if (auto err = fakesb::startCarrier(cc, mode, journal, listeners)) fatal("carry: " + *err);
  fakesb::RedirectPlan plan{tun, coreUid(cfg), listeners.tcpPort, listeners.dnsPort, leak};
  plan.direct = fakesb::catchAll(cfg, mode()) == "direct";
  plan.inet6 = inet6;
  plan.strict = strict;
  // Whatever a killed fake of the same adapter left goes first.
  fakesb::removeRedirect(tun);
  gRedirected = tun;
  // Programs are judged before anything may leave directly: rejected ones are
  // caught, direct ones leave around the adapter from their first flow.
  if (auto rules = fakesb::programRules(cfg, mode()); !rules.empty() && !leak)
    if (auto err = fakesb::ProgramBlock::start(tun, fakesb::markOf(tun), rules, gBlock)) fatal("program rules: " + *err);
  if (auto err = fakesb::installRedirect(plan)) {
    gRedirected.clear();
    fatal("auto_route: " + *err);
  }
  json ev = {{"event", "redirect"}, {"tcp", listeners.tcpPort}, {"dns", listeners.dnsPort},
             {"direct", plan.direct}, {"programs", bool(gBlock)}, {"inet6", inet6}, {"strict", strict}};
  ev["core_uid"] = plan.coreUid ? json(*plan.coreUid) : json(nullptr);
  journal(ev);
  return plan;
}

int openTun(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) fatal("open /dev/net/tun: " + std::string(std::strerror(errno)));
  ifreq r{};
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &r) < 0) fatal("create " + name + ": " + std::strerror(errno));
  return fd;
}

void configure(const std::string& name, const std::string& cidr, bool up) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  size_t slash = cidr.find('/');
  std::string ip = cidr.substr(0, slash);
  int bits = slash == std::string::npos ? 32 : std::atoi(cidr.c_str() + slash + 1);
  auto* sa = reinterpret_cast<sockaddr_in*>(&r.ifr_addr);
  sa->sin_family = AF_INET;
  if (!ip.empty() && ::inet_pton(AF_INET, ip.c_str(), &sa->sin_addr) == 1) {
    if (::ioctl(s, SIOCSIFADDR, &r) < 0) fatal("address " + cidr + ": " + std::strerror(errno));
    sa->sin_addr.s_addr = bits == 0 ? 0 : htonl(~uint32_t(0) << (32 - bits));
    if (::ioctl(s, SIOCSIFNETMASK, &r) < 0) fatal("netmask " + cidr + ": " + std::strerror(errno));
  }
  std::memset(&r.ifr_ifru, 0, sizeof r.ifr_ifru);
  if (!up) {
    ::close(s);
    return;
  }
  if (::ioctl(s, SIOCGIFFLAGS, &r) < 0) fatal("flags " + name + ": " + std::strerror(errno));
  r.ifr_flags |= IFF_UP;
  if (::ioctl(s, SIOCSIFFLAGS, &r) < 0) fatal("up " + name + ": " + std::strerror(errno));
  ::close(s);
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

void reply(int fd, int status, const std::string& reason, const std::string& body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nConnection: close\r\n";
  if (status != 204) head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  sendAll(fd, head + "\r\n" + (status == 204 ? "" : body));
}

void serve(int fd) {
  std::string buf;
  char tmp[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0 || buf.size() > 65536) return;
    buf.append(tmp, size_t(n));
  }
  std::istringstream head(buf.substr(0, end));
  std::string method, path, version, line;
  head >> method >> path >> version;
  std::getline(head, line);
  std::string auth, contentType;
  size_t length = 0;
  bool expect = false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t c = line.find(':');
    if (c == std::string::npos) continue;
    std::string name = lower(line.substr(0, c));
    std::string value = line.substr(c + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "authorization") auth = value;
    if (name == "content-type") contentType = value;
    if (name == "content-length") length = size_t(std::strtoul(value.c_str(), nullptr, 10));
    if (name == "expect" && lower(value) == "100-continue") expect = true;
  }
  std::string body = buf.substr(end + 4);
  if (expect && body.size() < length) sendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  while (body.size() < length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) break;
    body.append(tmp, size_t(n));
  }
  bool authOK = auth == "Bearer " + gSecret;
  journal({{"event", "request"}, {"method", method}, {"path", path}, {"auth", authOK}, {"body", body},
           {"content_type", contentType}});
  if (!authOK) return reply(fd, 401, "Unauthorized", R"({"message":"Unauthorized"})");
  if (path != "/configs") return reply(fd, 404, "Not Found", R"({"message":"not found"})");
  if (method == "GET") {
    std::string mode;
    {
      std::lock_guard g(gMu);
      mode = gMode;
    }
    nlohmann::ordered_json answer;
    size_t pad = gSw.value("pad_answer", size_t(0));
    // The padding goes first, so an answer cut short loses the end of the object.
    if (pad) answer["pad"] = "";
    answer["mode"] = mode;
    answer["port"] = 0;
    answer["socks-port"] = 0;
    answer["allow-lan"] = false;
    std::string out = answer.dump();
    if (out.size() < pad) {
      answer["pad"] = std::string(pad - out.size(), 'x');
      out = answer.dump();
    }
    return reply(fd, 200, "OK", out);
  }
  if (method == "PATCH") {
    int forced = gSw.value("patch_status", 0);
    if (forced) return reply(fd, forced, "Forced", R"({"message":"refused"})");
    json j = json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("mode") || !j["mode"].is_string())
      return reply(fd, 400, "Bad Request", R"({"message":"bad body"})");
    if (!gSw.value("patch_ignored", false)) {
      std::lock_guard a(gApplyMu);
      std::string want = j["mode"].get<std::string>();
      if (auto err = applyMode(want, gRedirected)) {
        journal({{"event", "mode-failed"}, {"mode", want}, {"error", *err}});
        return reply(fd, 500, "Internal Server Error", json({{"message", *err}}).dump());
      }
      std::lock_guard g(gMu);
      gMode = want;
    }
    journal({{"event", "mode"}, {"mode", j["mode"]}});
    return reply(fd, 204, "No Content", "");
  }
  reply(fd, 405, "Method Not Allowed", R"({"message":"method not allowed"})");
}

void controller(const std::string& listenAt) {
  size_t colon = listenAt.rfind(':');
  if (colon == std::string::npos) fatal("external_controller " + listenAt);
  std::string host = listenAt.substr(0, colon);
  int port = std::atoi(listenAt.c_str() + colon + 1);
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(port));
  if (::inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1) fatal("external_controller " + listenAt);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 || ::listen(ls, 16) < 0)
    fatal("listen " + listenAt + ": " + std::strerror(errno));
  std::cout << "INFO[0000] clash api: restful api listening at " << listenAt << std::endl;
  bool silent = gSw.value("silent", false);
  std::vector<int> held;
  std::thread([ls, silent, held]() mutable {
    for (;;) {
      int c = ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (silent) {
        held.push_back(c);
        continue;
      }
      std::thread([c] {
        serve(c);
        ::close(c);
      }).detach();
    }
  }).detach();
}

}  // namespace

int main(int argc, char** argv) {
  loadSwitches(argc > 0 ? argv[0] : nullptr);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && args[0] == "cleanup") {
    fakesb::removeAllRedirects();
    return 0;
  }
  bool run = !args.empty() && args[0] == "run";
  bool stdinConfig = false;
  for (size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "-c" && args[i + 1] == "stdin") stdinConfig = true;
  if (!run || !stdinConfig) {
    std::cerr << "usage: sing-box run -c stdin [--disable-color]\n";
    return 2;
  }
  // Signals are taken synchronously by the main thread.
  sigset_t set = vesk::testing::blockSignals();

  std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json cfg = json::parse(text, nullptr, false);
  if (!cfg.is_object()) fatal("decode config: invalid JSON");
  journal({{"event", "start"}, {"config", cfg}});
  gCfg = cfg;
  if (gSw.value("exit_early", false)) fatal("exiting early (test switch)");

  std::string tunName;
  std::string address, address6;
  bool strict = false;
  if (cfg.contains("inbounds") && cfg["inbounds"].is_array()) {
    for (const auto& in : cfg["inbounds"]) {
      if (!in.is_object() || in.value("type", "") != "tun") continue;
      tunName = in.value("interface_name", "");
      strict = in.value("strict_route", false);
      if (in.contains("address") && in["address"].is_array())
        for (const auto& a : in["address"]) {
          if (!a.is_string()) continue;
          std::string& slot = a.get<std::string>().find(':') == std::string::npos ? address : address6;
          if (slot.empty()) slot = a.get<std::string>();
        }
      break;
    }
  }
  if (tunName.empty()) fatal("no tun inbound with interface_name");
  if (gSw.value("ipv4_only", false)) address6.clear();

  if (cfg.contains("experimental") && cfg["experimental"].contains("clash_api")) {
    const json& api = cfg["experimental"]["clash_api"];
    gSecret = api.value("secret", "");
    gMode = gSw.value("start_mode", api.value("default_mode", std::string("Rule")));
    controller(api.value("external_controller", ""));
  }

  startWatcher(tunName);
  int tun = openTun(tunName);
  configure(tunName, address, false);
  {
    // A mode change waits until the rules it changes are all in place.
    std::lock_guard a(gApplyMu);
    gPlan = carry(cfg, tunName, !address6.empty(), strict);
    configure(tunName, "", true);
    if (!address6.empty() &&
        fakesb::runTool({"/usr/sbin/ip", "-6", "addr", "add", address6, "dev", tunName, "nodad"}) != 0)
      fatal("address " + address6);
    if (gPlan)
      if (auto err = fakesb::installRouting(*gPlan)) fatal("auto_route: " + *err);
  }
  std::cout << "INFO[0000] inbound/tun[tun-in]: started at " << tunName << std::endl;
  journal({{"event", "up"}, {"interface", tunName}});

  int exitAfter = gSw.value("exit_after_ms", 0);
  if (exitAfter > 0) {
    std::thread([exitAfter] {
      std::this_thread::sleep_for(std::chrono::milliseconds(exitAfter));
      fatal("exiting (test switch)");
    }).detach();
  }

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGTERM && gSw.value("ignore_term", false)) {
      journal({{"event", "term-ignored"}});
      continue;
    }
    break;
  }
  {
    std::lock_guard a(gApplyMu);
    gBlock.reset();
  }
  if (!gRedirected.empty()) fakesb::removeRedirect(gRedirected);
  releaseWatcher();
  // Closing the only descriptor of a non-persistent TUN device removes it.
  ::close(tun);
  journal({{"event", "term"}});
  std::cout << "INFO[0000] sing-box exited" << std::endl;
  return 0;
}
