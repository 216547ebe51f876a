// A stand-in for macOS scutil, for tests on Linux. It speaks the part of scutil
// the service uses: an interactive session on standard input (d.init, d.add,
// add KEY [temporary], set, get, remove, show, list, quit), "--dns" and "--nwi".
//
// The dynamic store is a JSON file in a state directory, chosen in this order:
//   1. PROGRAM.d next to the program's own path (argv[0]) when that directory exists,
//      so a test can link the fake into a scratch folder and keep a store of its own;
//   2. $VESK_FAKE_SCUTIL_DIR;
//   3. /var/run/vesk-fake-scutil (inside the sandbox's private /var).
// As with the real configd, an entry added as "temporary" belongs to the session
// that added it and disappears when that session ends, however it ends: entries
// remember their session's pid and start time, and entries of sessions that are
// gone are invisible and dropped at the next access.
//
// Test switches, words in the file "switches" of the state directory:
//   exit-early       a session ends as it is asked to add a temporary entry
//   ignore-quit      a session that added a temporary entry ignores "quit" and end of input
//   refuse-resolver  an added resolver entry never becomes resolver #1
//   hang-show        "show" never answers
//   hang-dns         "--dns" never answers
//   hang-nwi         "--nwi" never answers
// Every command line received is appended to "journal" as "PID LINE".
//
// The system resolver, when the state directory has a file "resolv-target"
// naming a resolver file (the sandbox's /etc/resolv.conf): while a resolver
// entry of the store is the system's first resolver (an entry under
// "State:/Network/Service/.../DNS" with an empty match domain), that file names
// its server addresses, so every lookup of the machine really goes there; when
// no entry is, it holds the text of "resolv-base". The file is rewritten on
// every change of the store, including the end of a session: a session that
// added a temporary entry starts a small watcher process that notices its end,
// however it ends, and brings the file back.
#include <fcntl.h>
#include <ifaddrs.h>
#include <signal.h>
#include <sys/prctl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/signals.h"

using nlohmann::json;

namespace {

std::string gDir;
std::set<std::string> gSwitches;

std::string readFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void chooseDir(const char* argv0) {
  std::string self = argv0 ? argv0 : "";
  if (!self.empty() && self[0] == '/' && isDir(self + ".d")) {
    gDir = self + ".d";
  } else if (const char* e = std::getenv("VESK_FAKE_SCUTIL_DIR"); e && *e) {
    gDir = e;
  } else {
    gDir = "/var/run/vesk-fake-scutil";
  }
  ::mkdir(gDir.c_str(), 0755);
  std::istringstream words(readFile(gDir + "/switches"));
  std::string w;
  while (words >> w) gSwitches.insert(w);
}

bool has(const std::string& sw) { return gSwitches.count(sw) > 0; }

[[noreturn]] void hang() {
  for (;;) ::pause();
}

void journal(const std::string& line) {
  int fd = ::open((gDir + "/journal").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  std::string l = std::to_string(::getpid()) + " " + line + "\n";
  ssize_t n = ::write(fd, l.data(), l.size());
  (void)n;
  ::close(fd);
}

// Field 22 of /proc/PID/stat; empty when the process is gone or a zombie.
std::string startTime(pid_t pid) {
  std::string s = readFile("/proc/" + std::to_string(pid) + "/stat");
  size_t rp = s.rfind(')');
  if (rp == std::string::npos) return "";
  std::istringstream rest(s.substr(rp + 2));
  std::string field;
  std::vector<std::string> f;
  while (rest >> field) f.push_back(field);
  // f[0] is the state (field 3); the start time is field 22.
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return "";
  return f[19];
}

// The first resolver's server addresses as the store says, or none.
std::vector<std::string> firstResolver(const json& data) {
  for (auto it = data.begin(); it != data.end(); ++it) {
    const std::string& key = it.key();
    if (key.rfind("State:/Network/Service/", 0) != 0 || !key.ends_with("/DNS")) continue;
    const json& v = it.value()["value"];
    if (!v.is_object() || !v.contains("ServerAddresses") || !v.contains("SupplementalMatchDomains")) continue;
    bool catchAll = false;
    for (const auto& d : v["SupplementalMatchDomains"])
      if (d.is_string() && d.get<std::string>().empty()) catchAll = true;
    if (!catchAll || has("refuse-resolver")) continue;
    std::vector<std::string> out;
    for (const auto& a : v["ServerAddresses"])
      if (a.is_string()) out.push_back(a.get<std::string>());
    if (!out.empty()) return out;
  }
  return {};
}

// Rewrites the resolver file in place (it may be a bind mount) when it differs.
void syncResolver(const json& data) {
  std::string target = readFile(gDir + "/resolv-target");
  while (!target.empty() && (target.back() == '\n' || target.back() == ' ')) target.pop_back();
  if (target.empty()) return;
  std::string text;
  auto servers = firstResolver(data);
  if (servers.empty()) {
    text = readFile(gDir + "/resolv-base");
  } else {
    for (const auto& a : servers) text += "nameserver " + a + "\n";
    // The Mac's system resolver asks an unanswered question again after about
    // a second, and keeps asking (at once when the network changes); the
    // world's programs read this file with resolvers that would wait five
    // seconds a try by default, so a query lost while the network was gone held
    // up every lookup of the same name for that long after it came back.
    text += "options timeout:1 attempts:5\n";
  }
  if (readFile(target) == text) return;
  int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  ::close(fd);
}

// The store under an exclusive lock for the life of this object.
class Store {
 public:
  Store() {
    lock_ = ::open((gDir + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock_ >= 0) ::flock(lock_, LOCK_EX);
    data_ = json::parse(readFile(gDir + "/store.json"), nullptr, false);
    if (!data_.is_object()) data_ = json::object();
    // Entries of sessions that have ended are gone, as configd drops them.
    for (auto it = data_.begin(); it != data_.end();) {
      const json& e = it.value();
      bool dead = e.value("temporary", false) &&
                  startTime(e.value("pid", 0)) != e.value("start", std::string("?"));
      if (dead) {
        it = data_.erase(it);
        dirty_ = true;
      } else {
        ++it;
      }
    }
  }
  ~Store() {
    if (dirty_) {
      std::string tmp = gDir + "/store.json.tmp";
      std::ofstream(tmp) << data_.dump(2);
      std::rename(tmp.c_str(), (gDir + "/store.json").c_str());
      syncResolver(data_);
    }
    if (lock_ >= 0) ::close(lock_);
  }
  json& data() { return data_; }
  void changed() { dirty_ = true; }

 private:
  int lock_ = -1;
  json data_;
  bool dirty_ = false;
};

// scutil's tokens: blanks separate, double quotes group (and may hold nothing).
std::vector<std::string> tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string t;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
      if (line[i] == '"') {
        ++i;
        while (i < line.size() && line[i] != '"') t += line[i++];
        if (i < line.size()) ++i;
      } else {
        t += line[i++];
      }
    }
    out.push_back(t);
  }
  return out;
}

std::string scalar(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  return v.dump();
}

void printValue(std::ostream& o, const json& v, int depth) {
  std::string pad(size_t(depth) * 2, ' ');
  if (v.is_object()) {
    o << "<dictionary> {\n";
    for (auto it = v.begin(); it != v.end(); ++it) {
      o << pad << "  " << it.key() << " : ";
      printValue(o, it.value(), depth + 1);
    }
    o << pad << "}\n";
  } else if (v.is_array()) {
    o << "<array> {\n";
    for (size_t i = 0; i < v.size(); ++i) {
      o << pad << "  " << i << " : ";
      printValue(o, v[i], depth + 1);
    }
    o << pad << "}\n";
  } else {
    o << scalar(v) << "\n";
  }
}

json typed(const std::string& s, bool numeric, bool boolean) {
  if (numeric) {
    char* end = nullptr;
    long long n = std::strtoll(s.c_str(), &end, 10);
    if (end && *end == 0) return n;
    return std::strtod(s.c_str(), nullptr);
  }
  if (boolean) return s == "TRUE" || s == "true" || s == "1" || s == "YES";
  return s;
}

// A child that outlives nothing: when its session ends, however it ends, it
// drops the session's entries from the store (and so brings the resolver
// back) and exits. It holds none of the session's descriptors.
void startWatcher() {
  pid_t session = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return;
  sigset_t set = vesk::testing::blockSignals({SIGTERM});
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  int devnull = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd) ::dup2(devnull, fd);
  ::close_range(3, ~0U, 0);
  if (::getppid() == session) {
    int sig;
    sigwait(&set, &sig);
  }
  // The session may still be a zombie: Store treats that as ended.
  { Store st; }
  std::_Exit(0);
}

int session() {
  json dict = json::object();
  bool owner = false;
  std::string myStart = startTime(::getpid());
  auto dropOwn = [&] {
    Store st;
    for (auto it = st.data().begin(); it != st.data().end();) {
      if (it.value().value("pid", 0) == ::getpid()) {
        it = st.data().erase(it);
        st.changed();
      } else {
        ++it;
      }
    }
  };
  std::string line;
  while (std::getline(std::cin, line)) {
    journal(line);
    auto t = tokens(line);
    if (t.empty()) continue;
    const std::string& cmd = t[0];
    if (cmd == "quit" || cmd == "q" || cmd == "exit") {
      if (owner && has("ignore-quit")) {
        journal("ignoring quit");
        continue;
      }
      break;
    } else if (cmd == "d.init") {
      dict = json::object();
    } else if (cmd == "d.add" && t.size() >= 2) {
      bool array = false, numeric = false, boolean = false;
      size_t i = 2;
      for (; i < t.size(); ++i) {
        if (t[i] == "*") array = true;
        else if (t[i] == "#") numeric = true;
        else if (t[i] == "?") boolean = true;
        else break;
      }
      if (array) {
        json a = json::array();
        for (; i < t.size(); ++i) a.push_back(typed(t[i], numeric, boolean));
        dict[t[1]] = a;
      } else if (i < t.size()) {
        dict[t[1]] = typed(t[i], numeric, boolean);
      }
    } else if (cmd == "d.show") {
      printValue(std::cout, dict, 0);
    } else if ((cmd == "add" || cmd == "set") && t.size() >= 2) {
      bool temporary = cmd == "add" && t.size() >= 3 && t[2] == "temporary";
      if (temporary && has("exit-early")) {
        journal("exiting early");
        std::cout.flush();
        std::_Exit(0);
      }
      {
        Store st;
        st.data()[t[1]] = {{"value", dict}, {"temporary", temporary}, {"pid", ::getpid()}, {"start", myStart}};
        st.changed();
      }
      if (temporary && !owner && !readFile(gDir + "/resolv-target").empty()) startWatcher();
      if (temporary) owner = true;
    } else if (cmd == "get" && t.size() >= 2) {
      Store st;
      auto it = st.data().find(t[1]);
      dict = it == st.data().end() ? json::object() : (*it)["value"];
    } else if (cmd == "remove" && t.size() >= 2) {
      Store st;
      if (st.data().erase(t[1])) st.changed();
    } else if (cmd == "show" && t.size() >= 2) {
      if (has("hang-show")) hang();
      Store st;
      auto it = st.data().find(t[1]);
      if (it == st.data().end()) {
        std::cout << "  No such key\n";
      } else {
        printValue(std::cout, (*it)["value"], 0);
      }
    } else if (cmd == "list") {
      Store st;
      int i = 0;
      for (auto it = st.data().begin(); it != st.data().end(); ++it)
        std::cout << "  subKey [" << i++ << "] = " << it.key() << "\n";
    } else {
      std::cout << "  unknown command\n";
    }
    std::cout.flush();
  }
  if (owner && has("ignore-quit")) {
    journal("ignoring end of input");
    hang();
  }
  dropOwn();
  journal("session ended");
  return 0;
}

struct Resolver {
  std::vector<std::string> nameservers;
  std::string domain;
  std::string iface;
  std::string options;
  long order = 0;
};

void printResolver(std::ostream& o, int n, const Resolver& r) {
  o << "resolver #" << n << "\n";
  if (!r.domain.empty()) o << "  domain   : " << r.domain << "\n";
  for (size_t i = 0; i < r.nameservers.size(); ++i) o << "  nameserver[" << i << "] : " << r.nameservers[i] << "\n";
  if (!r.iface.empty()) o << "  if_index : " << if_nametoindex(r.iface.c_str()) << " (" << r.iface << ")\n";
  if (!r.options.empty()) o << "  options  : " << r.options << "\n";
  o << "  flags    : Request A records\n";
  o << "  reach    : 0x00000002 (Reachable)\n";
  if (r.order) o << "  order    : " << r.order << "\n";
  o << "\n";
}

int dns() {
  if (has("hang-dns")) hang();
  std::vector<Resolver> first, rest;
  {
    Store st;
    for (auto it = st.data().begin(); it != st.data().end(); ++it) {
      const std::string& key = it.key();
      if (key.rfind("State:/Network/Service/", 0) != 0 || key.size() < 4 || key.substr(key.size() - 4) != "/DNS")
        continue;
      const json& v = it.value()["value"];
      if (!v.is_object() || !v.contains("ServerAddresses")) continue;
      Resolver r;
      for (const auto& a : v["ServerAddresses"]) r.nameservers.push_back(scalar(a));
      r.iface = v.value("InterfaceName", std::string());
      bool catchAll = false;
      if (v.contains("SupplementalMatchDomains"))
        for (const auto& d : v["SupplementalMatchDomains"])
          if (d.is_string() && d.get<std::string>().empty()) catchAll = true;
      // An empty match domain with the first order makes the entry the default resolver.
      (catchAll && !has("refuse-resolver") ? first : rest).push_back(r);
    }
  }
  std::vector<Resolver> all = first;
  Resolver base;
  base.nameservers = {"192.168.64.1"};
  base.iface = "eth0";
  all.push_back(base);
  for (auto& r : rest) all.push_back(r);
  for (const char* d : {"local", "254.169.in-addr.arpa", "8.e.f.ip6.arpa"}) {
    Resolver m;
    m.domain = d;
    m.options = "mdns";
    m.order = 300000;
    all.push_back(m);
  }
  std::ostringstream o;
  o << "DNS configuration\n\n";
  for (size_t i = 0; i < all.size(); ++i) printResolver(o, int(i + 1), all[i]);
  o << "DNS configuration (for scoped queries)\n\n";
  printResolver(o, 1, base);
  std::cout << o.str();
  return 0;
}

int nwi() {
  if (has("hang-nwi")) hang();
  std::vector<std::string> physical, tunnels;
  std::ostringstream v4;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) == 0) {
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
      if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
      std::string name = a->ifa_name;
      char addr[INET_ADDRSTRLEN] = {0};
      ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, addr, sizeof addr);
      v4 << "     " << name << " : flags      : 0x5 (IPv4,DNS)\n"
         << "           address    : " << addr << "\n"
         << "           reach      : 0x00000002 (Reachable)\n";
      bool tun = name.rfind("utun", 0) == 0 || name.rfind("tun", 0) == 0;
      (tun ? tunnels : physical).push_back(name);
    }
    ::freeifaddrs(list);
  }
  std::cout << "Network information\n\nIPv4 network interface information\n" << v4.str()
            << "\n   REACH : flags 0x00000002 (Reachable)\n\n"
            << "IPv6 network interface information\n   No IPv6 states found\n\n"
            << "\n   REACH : flags 0x00000000 (Not Reachable)\n\nNetwork interfaces:";
  for (const auto& n : physical) std::cout << " " << n;
  for (const auto& n : tunnels) std::cout << " " << n;
  std::cout << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  chooseDir(argc > 0 ? argv[0] : nullptr);
  if (argc == 1) return session();
  std::string a = argv[1];
  journal(a);
  if (a == "--dns") return dns();
  if (a == "--nwi") return nwi();
  std::cerr << "usage: scutil [--dns | --nwi]\n";
  return 1;
}
