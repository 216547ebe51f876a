#include "redirect.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <set>
#include <sstream>
#include <vector>

namespace fakesb {

namespace {

constexpr const char* kIp = "/usr/sbin/ip";
constexpr const char* kChainPrefix = "VESKSB_";
// Rule priorities: the fake's own sockets first, then everything else into the
// adapter's table. The system's rules (local 0, main 32766) stay around them.
constexpr const char* kPrefOwn = "9000";
constexpr const char* kPrefTunnel = "9001";
constexpr unsigned kTableBase = 30000;
constexpr unsigned kTableEnd = 30000 + 65535 + 100000;
// The adapter's DNS address, which the Xray core's own lookups also go to.
constexpr const char* kTunDNS = "172.19.0.2";

}  // namespace

int runTool(const std::vector<std::string>& args, std::string* out, const std::string& input) {
  int in[2], outp[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return -1;
  if (::pipe2(outp, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(outp[1], 1);
    ::dup2(outp[1], 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(outp[1]);
  // Inputs are a few kilobytes at most: they fit the pipe.
  ssize_t w = ::write(in[1], input.data(), input.size());
  (void)w;
  ::close(in[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(outp[0], buf, sizeof buf)) > 0) text.append(buf, size_t(n));
  ::close(outp[0]);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

namespace {

int run(const std::vector<std::string>& args, std::string* out = nullptr, const std::string& input = "") {
  return runTool(args, out, input);
}

std::string chainOf(const std::string& tun) { return kChainPrefix + tun; }

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string l;
  while (std::getline(in, l)) out.push_back(l);
  return out;
}

// Applies nat table changes of one family in one step (restore without flushing).
std::optional<std::string> natApply(const std::string& body, bool v6 = false) {
  std::string out;
  const char* tool = (v6 ? kIp6tables : kIptables).restore;
  if (run({tool, "--noflush"}, &out, "*nat\n" + body + "COMMIT\n") != 0)
    return std::string(tool) + ": " + out + "\n" + body;
  return std::nullopt;
}

// Runs `ip` commands of one family in one step; with `force` it goes on past
// failing lines.
std::optional<std::string> ipBatch(const char* fam, const std::string& body, bool force) {
  std::vector<std::string> args = {kIp, fam};
  if (force) args.push_back("-force");
  args.insert(args.end(), {"-batch", "-"});
  std::string out;
  if (run(args, &out, body) != 0 && !force) return std::string("ip ") + fam + " -batch: " + out + "\n" + body;
  return std::nullopt;
}

// Removes the routing rules and tables whose numbers pass `pick`.
void removeTables(const std::function<bool(unsigned)>& pick) {
  for (const char* fam : {"-4", "-6"}) {
    std::string listing, body;
    std::set<unsigned> tables;
    run({kIp, fam, "rule", "show"}, &listing);
    for (const auto& l : lines(listing)) {
      size_t colon = l.find(':');
      if (colon == std::string::npos) continue;
      std::string pref = l.substr(0, colon);
      if (size_t at = l.find("lookup "); at != std::string::npos) {
        unsigned long t = std::strtoul(l.c_str() + at + 7, nullptr, 10);
        if (t >= kTableBase && t < kTableEnd && pick(unsigned(t))) {
          body += "rule del pref " + pref + " lookup " + std::to_string(t) + "\n";
          tables.insert(unsigned(t));
        }
      }
      if (size_t at = l.find("fwmark 0x"); at != std::string::npos) {
        unsigned long m = std::strtoul(l.c_str() + at + 9, nullptr, 16);
        if (m >= kTableBase && m < kTableEnd && pick(unsigned(m)))
          body += "rule del pref " + pref + " fwmark " + std::to_string(m) + " lookup main\n";
      }
    }
    for (unsigned t : tables) body += "route flush table " + std::to_string(t) + "\n";
    if (!body.empty()) ipBatch(fam, body, true);
  }
}

}  // namespace

void removeChains(const std::vector<std::string>& tables,
                  const std::function<bool(const std::string& table, const std::string& chain)>& pick) {
  // One listing and one change per family, whatever the number of tables: each
  // run of the tools costs far more than the rules it reads or writes.
  for (const FilterTools& tools : {kIptables, kIp6tables}) {
    std::string listing;
    run({tools.save}, &listing);
    std::string body, table, changes;
    std::vector<std::string> chains;
    auto endTable = [&] {
      for (const auto& c : chains) changes += "-F " + c + "\n-X " + c + "\n";
      if (!changes.empty()) body += "*" + table + "\n" + changes + "COMMIT\n";
      table.clear();
      changes.clear();
      chains.clear();
    };
    for (const auto& l : lines(listing)) {
      if (l.starts_with("*")) {
        endTable();
        if (std::find(tables.begin(), tables.end(), l.substr(1)) != tables.end()) table = l.substr(1);
        continue;
      }
      if (table.empty()) continue;
      if (l == "COMMIT") {
        endTable();
        continue;
      }
      if (l.starts_with(":")) {
        std::string name = l.substr(1, l.find(' ') - 1);
        if (name.rfind(kChainPrefix, 0) == 0 && pick(table, name)) chains.push_back(name);
        continue;
      }
      std::istringstream w(l);
      std::string op, name, j, target;
      w >> op >> name >> j >> target;
      if (op == "-A" && (name == "OUTPUT" || name == "POSTROUTING") && j == "-j" &&
          target.rfind(kChainPrefix, 0) == 0 && pick(table, target))
        changes += "-D " + name + " -j " + target + "\n";
    }
    endTable();
    if (body.empty()) continue;
    std::string out;
    run({tools.restore, "--noflush"}, &out, body);
  }
}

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

namespace {

// The nat chain's rules for the plan, in order, for one family.
std::string chainRules(const RedirectPlan& p, bool v6 = false) {
  std::string mark = std::to_string(markOf(p.tun));
  std::string chain = chainOf(p.tun);
  std::string tcp = std::to_string(p.tcpPort), dns = std::to_string(p.dnsPort);
  std::string body;
  auto add = [&](const std::string& rule) { body += "-A " + chain + " " + rule + "\n"; };
  add("-m mark --mark " + mark + " -j RETURN");
  // The adapter's DNS address is hijacked for everyone, the core included (its
  // lookups of the server names go to the bootstrap server from here).
  if (!v6)
    for (const char* proto : {"udp", "tcp"})
      add(std::string("-d ") + kTunDNS + " -p " + proto + " --dport 53 -j REDIRECT --to-ports " + dns);
  if (p.leak) return body;
  if (p.coreUid) add("-m owner --uid-owner " + std::to_string(*p.coreUid) + " -j RETURN");
  add("-m addrtype --dst-type LOCAL -j RETURN");
  // DNS is hijacked whatever the mode, as the adapter's port-53 rule comes
  // before every other.
  for (const char* proto : {"udp", "tcp"}) add(std::string("-p ") + proto + " --dport 53 -j REDIRECT --to-ports " + dns);
  if (!p.direct) add("-p tcp -j REDIRECT --to-ports " + tcp);
  return body;
}

// The rule that sends everything but the core's user into the adapter's table.
std::string tunnelRule(const RedirectPlan& p) {
  std::string rule = std::string("pref ") + kPrefTunnel;
  if (p.coreUid) rule += " not uidrange " + std::to_string(*p.coreUid) + "-" + std::to_string(*p.coreUid);
  return rule + " lookup " + std::to_string(tableOf(p.tun));
}

// IPv6 is carried (redirected, routed into the adapter) only when the adapter
// has an IPv6 address; without one, strict routing makes it unreachable.
bool carries6(const RedirectPlan& p) { return p.inet6 && !p.leak; }
bool unreachable6(const RedirectPlan& p) { return !p.inet6 && p.strict && !p.leak; }

}  // namespace

std::optional<std::string> installRedirect(const RedirectPlan& p) {
  std::string chain = chainOf(p.tun);
  auto body = [&](bool v6) { return ":" + chain + " - [0:0]\n" + chainRules(p, v6) + "-I OUTPUT 1 -j " + chain + "\n"; };
  auto err = natApply(body(false));
  if (!err && carries6(p)) err = natApply(body(true), true);
  if (err) removeRedirect(p.tun);
  return err;
}

std::optional<std::string> installRouting(const RedirectPlan& p) {
  if (p.leak) return std::nullopt;
  std::string table = std::to_string(tableOf(p.tun));
  std::string mark = std::to_string(markOf(p.tun));
  std::string body = std::string("rule add pref ") + kPrefOwn + " fwmark " + mark + " lookup main\n";
  // Everything but the core's user looks up the adapter's table; the core's
  // own traffic keeps the main table and leaves through the physical interface.
  if (!p.direct) body += "rule add " + tunnelRule(p) + "\n";
  // Packets that reach the adapter are never read: only what the redirects
  // take to the listeners gets anywhere.
  body += "route add default dev " + p.tun + " table " + table + "\n";
  std::string body6;
  if (carries6(p)) body6 = body;
  // No IPv6 on the adapter and strict routing: IPv6 has nowhere to go, in
  // every mode (the rule stays when carrying is switched off).
  if (unreachable6(p)) body6 = "rule add " + tunnelRule(p) + "\nroute add unreachable default table " + table + "\n";
  for (auto [fam, b] : {std::pair{"-4", &body}, {"-6", &body6}})
    if (!b->empty())
      if (auto err = ipBatch(fam, *b, false)) {
        removeRedirect(p.tun);
        return err;
      }
  return std::nullopt;
}

std::optional<std::string> setDirect(RedirectPlan& p, bool direct) {
  if (p.leak || p.direct == direct) return std::nullopt;
  RedirectPlan next = p;
  next.direct = direct;
  std::string chain = chainOf(p.tun);
  // Carrying back on: routing into the adapter only once TCP is redirected
  // again; off: the routing goes first. A failed second step undoes the first.
  auto nat = [&](const RedirectPlan& plan) -> std::optional<std::string> {
    if (auto err = natApply("-F " + chain + "\n" + chainRules(plan))) return err;
    if (carries6(plan)) return natApply("-F " + chain + "\n" + chainRules(plan, true), true);
    return std::nullopt;
  };
  auto route = [&](bool into) -> std::optional<std::string> {
    std::string body = std::string("rule ") + (into ? "add " : "del ") + tunnelRule(p) + "\n";
    for (const char* fam : {"-4", "-6"})
      if (fam[1] == '4' || carries6(p))
        if (auto err = ipBatch(fam, body, false)) return err;
    return std::nullopt;
  };
  if (direct) {
    if (auto err = route(false)) return err;
    if (auto err = nat(next)) {
      route(true);
      return err;
    }
  } else {
    if (auto err = nat(next)) return err;
    if (auto err = route(true)) {
      nat(p);
      return err;
    }
  }
  p.direct = direct;
  return std::nullopt;
}

void removeRedirect(const std::string& tun) {
  std::string chain = chainOf(tun);
  unsigned table = tableOf(tun);
  // The program rules' nat chain (programs.h) is named after the adapter's.
  removeChains({"nat", "mangle", "filter"},
               [&](const std::string&, const std::string& c) { return c == chain || c == chain + "_SNAT"; });
  removeTables([&](unsigned t) { return t == table; });
}

void removeAllRedirects() {
  removeChains({"nat", "mangle", "filter"}, [](const std::string&, const std::string&) { return true; });
  removeTables([](unsigned) { return true; });
}

}  // namespace fakesb
