// The Xray core's program in the test world's core directory: Debian's v2ray
// (4.34) standing in for the core. The service knows its core's processes by
// their executable, and v2ray shows another one in the process table, so this
// program stays the core's process, as a real core's one process would: its child
// takes the Xray command line the service uses ("run -c stdin:", the configuration
// on standard input, XRAY_LOCATION_ASSET in the environment) and execs v2ray with
// that configuration; this program passes SIGTERM, SIGINT and SIGHUP on, ends the
// way the child ended, and takes the child with it when it is killed
// (PR_SET_PDEATHSIG).
//
// v2ray refuses one value the service writes: the sniffing protocol "quic"
// (Xray-only). That value is dropped and nothing else is changed; members v2ray
// does not know ("routeOnly", "dnsLog", a socket option "interface") it ignores
// by itself.
//
// Switches for the failure paths, in a JSON object in the file PROGRAM.fake.json
// beside this program (as for the fake sing-box):
//   "exit_code": N   after reading the configuration, print a start failure and
//                    exit with status N instead of running the core
//   "hang": true     after reading the configuration, never open a port (runs
//                    until signalled; SIGTERM ends it with status 0)
//
// The whole start is native code: a core that starts from one binary must not
// look slower in the world than it is because an interpreter starts first.
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

json switches(const std::string& program) {
  std::ifstream f(std::filesystem::absolute(program).string() + ".fake.json");
  if (!f) return json::object();
  json sw = json::parse(f, nullptr, false);
  return sw.is_object() ? sw : json::object();
}

void dropQuic(json& cfg) {
  auto inbounds = cfg.find("inbounds");
  if (inbounds == cfg.end() || !inbounds->is_array()) return;
  for (auto& inbound : *inbounds) {
    if (!inbound.is_object()) continue;
    auto sniffing = inbound.find("sniffing");
    if (sniffing == inbound.end() || !sniffing->is_object()) continue;
    auto dest = sniffing->find("destOverride");
    if (dest == sniffing->end() || !dest->is_array()) continue;
    json kept = json::array();
    for (auto& p : *dest)
      if (p != "quic") kept.push_back(p);
    *dest = std::move(kept);
  }
}

// The child: from the Xray command line to v2ray. Returns only on failure.
int core(int argc, char** argv) {
  const char* v2ray = std::getenv("VESK_WRAPPED_V2RAY");
  if (!v2ray || !*v2ray) v2ray = "/usr/bin/v2ray";
  const std::string program = argc > 0 ? argv[0] : "xray";
  std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  if (!args.empty() && args[0] == "version") {
    ::execl(v2ray, v2ray, "-version", static_cast<char*>(nullptr));
    std::perror("exec v2ray");
    return 127;
  }
  if (args != std::vector<std::string>{"run", "-c", "stdin:"}) {
    std::fputs("usage: xray run -c stdin:\n", stderr);
    return 2;
  }
  std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  json cfg = json::parse(input, nullptr, false);
  if (cfg.is_discarded()) {
    std::fputs("Failed to start: invalid configuration on stdin\n", stderr);
    return 23;
  }
  json sw = switches(program);
  if (auto code = sw.find("exit_code"); code != sw.end() && code->is_number_integer()) {
    std::fputs("Failed to start: main: failed to load config files: [stdin:] > test switch\n", stderr);
    return code->get<int>();
  }
  if (sw.value("hang", false)) {
    ::signal(SIGTERM, [](int) { _exit(0); });
    for (;;) ::pause();
  }
  if (cfg.is_object()) dropQuic(cfg);
  // The configuration reaches v2ray through an unnamed in-memory file: nothing is
  // written to disk and a configuration of any size fits.
  int fd = ::memfd_create("xray-config", 0);
  const std::string text = cfg.dump();
  if (fd < 0 || ::write(fd, text.data(), text.size()) != ssize_t(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
    std::perror("memfd");
    return 1;
  }
  if (const char* asset = std::getenv("XRAY_LOCATION_ASSET")) ::setenv("V2RAY_LOCATION_ASSET", asset, 1);
  // The first argument stays this program's path, as a real core's would be: the
  // fake sing-box finds the core by it.
  const std::string config = "/proc/self/fd/" + std::to_string(fd);
  ::execl(v2ray, program.c_str(), "-config", config.c_str(), "-format", "json", static_cast<char*>(nullptr));
  std::perror("exec v2ray");
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&set, s);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  const pid_t parent = ::getpid();

  pid_t child = ::fork();
  if (child < 0) {
    std::perror("fork");
    return 1;
  }
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    std::fflush(stderr);
    _exit(core(argc, argv));
  }
  // Standard input belongs to the child from now on.
  ::close(0);

  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig != SIGCHLD) {
      ::kill(child, sig);
      continue;
    }
    int st = 0;
    pid_t r = ::waitpid(child, &st, WNOHANG);
    if (r != child) continue;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) {
      int s = WTERMSIG(st);
      ::signal(s, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, s);
      sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(s);
    }
    return 1;
  }
}
