#include "redirect.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

namespace fakesb {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kIptables = "/usr/sbin/iptables";
constexpr const char* kChainPrefix = "VESKSB_";
// Rule priorities: the fake's own sockets first, then everything else into the
// adapter's table. The system's rules (local 0, main 32766) stay around them.
constexpr const char* kPrefOwn = "9000";
constexpr const char* kPrefTunnel = "9001";
constexpr unsigned kTableBase = 30000;
constexpr unsigned kTableEnd = 30000 + 65535 + 100000;
// The adapter's DNS address, which the Xray core's own lookups also go to.
constexpr const char* kTunDNS = "172.19.0.2";

// Runs a tool by absolute path, its output captured; the exit status, or -1.
int run(const std::vector<std::string>& args, std::string* out = nullptr) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(pipefd[1], 1);
    ::dup2(out ? devnull : pipefd[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(pipefd[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Repeats a deleting command until nothing more matches.
void drain(const std::vector<std::string>& args) {
  for (int i = 0; i < 64 && run(args) == 0; ++i) {
  }
}

std::string chainOf(const std::string& tun) { return kChainPrefix + tun; }

void removeTable(unsigned table) {
  std::string t = std::to_string(table);
  for (const char* fam : {"-4", "-6"}) {
    drain({kIp, fam, "rule", "del", "pref", kPrefOwn, "fwmark", t, "lookup", "main"});
    drain({kIp, fam, "rule", "del", "lookup", t});
    run({kIp, fam, "route", "flush", "table", t});
  }
}

void removeChain(const std::string& chain) {
  drain({kIptables, "-t", "nat", "-D", "OUTPUT", "-j", chain});
  run({kIptables, "-t", "nat", "-F", chain});
  run({kIptables, "-t", "nat", "-X", chain});
}

}  // namespace

unsigned tableOf(const std::string& tun) {
  if (tun.rfind("utun", 0) == 0 && tun.size() > 4 && tun.size() <= 9 &&
      tun.find_first_not_of("0123456789", 4) == std::string::npos) {
    unsigned long n = std::strtoul(tun.c_str() + 4, nullptr, 10);
    if (n <= 65535) return kTableBase + unsigned(n);
  }
  // Any other name: a stable number above the utun range.
  unsigned h = 2166136261u;
  for (unsigned char c : tun) h = (h ^ c) * 16777619u;
  return kTableBase + 65536 + h % 100000;
}

unsigned markOf(const std::string& tun) { return tableOf(tun); }

std::optional<std::string> runAll(const std::string& tun, const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    std::string out;
    if (run(c, &out) != 0) {
      removeRedirect(tun);
      return joined(c) + ": " + out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> installRedirect(const RedirectPlan& p) {
  removeRedirect(p.tun);
  std::string mark = std::to_string(markOf(p.tun));
  std::string chain = chainOf(p.tun);
  std::string tcp = std::to_string(p.tcpPort), dns = std::to_string(p.dnsPort);
  std::vector<std::vector<std::string>> cmds;
  cmds.push_back({kIptables, "-t", "nat", "-N", chain});
  auto add = [&](std::vector<std::string> spec) {
    std::vector<std::string> c = {kIptables, "-t", "nat", "-A", chain};
    c.insert(c.end(), spec.begin(), spec.end());
    cmds.push_back(c);
  };
  add({"-m", "mark", "--mark", mark, "-j", "RETURN"});
  // The adapter's DNS address is hijacked for everyone, the core included (its
  // lookups of the server names go to the bootstrap server from here).
  for (const char* proto : {"udp", "tcp"})
    add({"-d", kTunDNS, "-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports", dns});
  if (p.coreUid) add({"-m", "owner", "--uid-owner", std::to_string(*p.coreUid), "-j", "RETURN"});
  add({"-m", "addrtype", "--dst-type", "LOCAL", "-j", "RETURN"});
  for (const char* proto : {"udp", "tcp"}) add({"-p", proto, "--dport", "53", "-j", "REDIRECT", "--to-ports", dns});
  add({"-p", "tcp", "-j", "REDIRECT", "--to-ports", tcp});
  cmds.push_back({kIptables, "-t", "nat", "-I", "OUTPUT", "-j", chain});
  return runAll(p.tun, cmds);
}

std::optional<std::string> installRouting(const RedirectPlan& p) {
  std::string table = std::to_string(tableOf(p.tun));
  std::string mark = std::to_string(markOf(p.tun));
  std::vector<std::vector<std::string>> cmds;
  for (const char* fam : {"-4", "-6"}) {
    cmds.push_back({kIp, fam, "rule", "add", "pref", kPrefOwn, "fwmark", mark, "lookup", "main"});
    // Everything but the core's user looks up the adapter's table; the core's
    // own traffic keeps the main table and leaves through the physical interface.
    std::vector<std::string> rule = {kIp, fam, "rule", "add", "pref", kPrefTunnel};
    if (p.coreUid) {
      std::string u = std::to_string(*p.coreUid);
      rule.insert(rule.end(), {"not", "uidrange", u + "-" + u});
    }
    rule.insert(rule.end(), {"lookup", table});
    cmds.push_back(rule);
    // Packets that reach the adapter are never read: only what the redirects
    // take to the listeners gets anywhere.
    cmds.push_back({kIp, fam, "route", "add", "default", "dev", p.tun, "table", table});
  }
  return runAll(p.tun, cmds);
}

void removeRedirect(const std::string& tun) {
  removeChain(chainOf(tun));
  removeTable(tableOf(tun));
}

void removeAllRedirects() {
  std::string out;
  run({kIptables, "-t", "nat", "-S"}, &out);
  std::set<std::string> chains;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream w(line);
    std::string op, name;
    w >> op >> name;
    if (op == "-N" && name.rfind(kChainPrefix, 0) == 0) chains.insert(name);
  }
  for (const auto& c : chains) removeChain(c);
  std::set<unsigned> tables;
  for (const char* fam : {"-4", "-6"}) {
    run({kIp, fam, "rule", "show"}, &out);
    std::istringstream rules(out);
    while (std::getline(rules, line)) {
      for (const char* key : {"lookup ", "fwmark 0x"}) {
        size_t at = line.find(key);
        if (at == std::string::npos) continue;
        bool hex = key[0] == 'f';
        unsigned long v = std::strtoul(line.c_str() + at + std::string(key).size(), nullptr, hex ? 16 : 10);
        if (v >= kTableBase && v < kTableEnd) tables.insert(unsigned(v));
      }
    }
  }
  for (unsigned t : tables) removeTable(t);
}

}  // namespace fakesb
