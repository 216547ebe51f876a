// Stand-ins for the macOS tools the update machinery runs, for tests on Linux.
// One program; the tool is chosen by the last element of argv[0]:
//
//   launchctl bootstrap DOMAIN PLIST | bootout TARGET | print TARGET
//       DOMAIN is "system" or "gui/UID"; TARGET is DOMAIN/LABEL. Loading a
//       definition really starts its ProgramArguments under a supervisor (as root,
//       as its UserName, or for gui/UID as UID with the definition's
//       EnvironmentVariables); bootout stops it (SIGTERM, SIGKILL after 5 s) and
//       forgets the job; print succeeds exactly while the job is loaded. Loading a
//       loaded label fails with status 5, as launchd does. A gui/UID domain runs
//       its agents only when UID is listed in "gui-sessions"; otherwise the agent
//       is loaded and never runs (no Aqua session).
//   codesign --verify --deep --strict BUNDLE
//       checks the test signature, Contents/_CodeSignature/CodeResources: one
//       line "SHA256 RELPATH" per regular file and "link TARGET RELPATH" per
//       symbolic link; every entry must match and nothing may be unlisted.
//   codesign -s - BUNDLE      writes that signature (the release builder's step).
//   plutil -extract KEY raw -o - FILE    prints a <string> value of an XML plist.
//   open -a APP --args ARGS...
//       starts APP's CFBundleExecutable with ARGS, detached; fails with status 1
//       when the word "open-fails" is in "switches".
//   chmod -N PATH | -RN PATH  removes POSIX ACLs; chmod MODE PATH... sets modes.
//   ps -axo pid=,uid=,comm=   every process with its full executable path.
//
// Any tool waits while the word "hold-TOOL" is in "switches", or "hold-TOOL:ARG"
// when its first argument is ARG.
//
// State lives in the directory "mactools.d" next to argv[0] when it exists (a test
// links the tools into a scratch folder), else in /var/run/vesk-fake-mactools.
// Every invocation is appended to "journal" as "TOOL ARGS...".
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string stateDir;
// The launchd lock; a supervisor must not carry it away.
int lockFd = -1;

// Whole file, or what could be read of it: /proc entries vanish mid-read.
std::string slurp(const std::string& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}
bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}
bool hasSwitch(const std::string& w) {
  std::istringstream in(slurp(stateDir + "/switches"));
  for (std::string x; in >> x;)
    if (x == w) return true;
  return false;
}
int die(int code, const std::string& msg) {
  std::fprintf(stderr, "%s\n", msg.c_str());
  return code;
}

// ---- plists (the XML form our tools write) ----
std::string unescape(std::string s) {
  const std::pair<const char*, const char*> ents[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&amp;", "&"}};
  for (auto [from, to] : ents) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += std::strlen(to))
      s.replace(p, std::strlen(from), to);
  }
  return s;
}
// The value element following <key>KEY</key> at the top of the text.
std::string afterKey(const std::string& xml, const std::string& key) {
  auto p = xml.find("<key>" + key + "</key>");
  if (p == std::string::npos) return "";
  return xml.substr(p + key.size() + 11);
}
std::vector<std::string> strings(const std::string& xml, const std::string& until) {
  std::vector<std::string> out;
  size_t end = xml.find(until);
  size_t p = 0;
  while ((p = xml.find("<string>", p)) != std::string::npos && p < end) {
    size_t q = xml.find("</string>", p);
    out.push_back(unescape(xml.substr(p + 8, q - p - 8)));
    p = q;
  }
  return out;
}
bool plistString(const std::string& xml, const std::string& key, std::string& out) {
  std::string rest = afterKey(xml, key);
  size_t ws = rest.find_first_not_of(" \t\r\n");
  if (ws == std::string::npos || rest.compare(ws, 8, "<string>") != 0) return false;
  size_t q = rest.find("</string>", ws);
  out = unescape(rest.substr(ws + 8, q - ws - 8));
  return true;
}

// ---- launchctl ----
struct Job {
  std::string label, plist;
  pid_t supervisor = 0, program = 0;
};
std::string jobFile(const std::string& domain, const std::string& label) {
  std::string d = domain;
  std::replace(d.begin(), d.end(), '/', '_');
  return stateDir + "/loaded/" + d + "__" + label;
}
bool readJob(const std::string& path, Job& j) {
  std::ifstream f(path);
  return static_cast<bool>(f >> j.supervisor >> j.program) && (std::getline(f >> std::ws, j.plist), true);
}
bool alive(pid_t p) {
  if (p <= 0) return false;
  std::string st = slurp("/proc/" + std::to_string(p) + "/stat");
  auto r = st.rfind(')');
  return r != std::string::npos && r + 2 < st.size() && st[r + 2] != 'Z';
}

void closeFrom(int first) {
  DIR* d = ::opendir("/proc/self/fd");
  std::vector<int> fds;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    int fd = std::atoi(e->d_name);
    if (fd >= first) fds.push_back(fd);
  }
  if (d) ::closedir(d);
  for (int fd : fds) ::close(fd);
}

int bootstrap(const std::string& domain, const std::string& plistPath) {
  std::string xml = slurp(plistPath);
  std::string label;
  if (xml.empty() || !plistString(xml, "Label", label)) return die(5, "Bootstrap failed: 5: Input/output error");
  std::vector<std::string> args = strings(afterKey(xml, "ProgramArguments"), "</array>");
  if (args.empty()) return die(5, "Bootstrap failed: 5: Input/output error");
  const std::string file = jobFile(domain, label);
  if (exists(file)) return die(5, "Bootstrap failed: 5: Input/output error");

  uid_t uid = 0;
  bool runs = true;
  if (domain.rfind("gui/", 0) == 0) {
    uid = static_cast<uid_t>(std::stoul(domain.substr(4)));
    runs = false;
    std::istringstream in(slurp(stateDir + "/gui-sessions"));
    for (std::string u; in >> u;)
      if (u == std::to_string(uid)) runs = true;
  } else if (std::string user; plistString(xml, "UserName", user) && user != "root") {
    uid = static_cast<uid_t>(std::stoul(user));
  }
  std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin"};
  if (auto envXml = afterKey(xml, "EnvironmentVariables"); !envXml.empty()) {
    std::string dict = envXml.substr(0, envXml.find("</dict>"));
    env.clear();
    size_t p = 0;
    while ((p = dict.find("<key>", p)) != std::string::npos) {
      size_t q = dict.find("</key>", p);
      std::string k = dict.substr(p + 5, q - p - 5);
      std::string v;
      plistString(dict.substr(p), k, v);
      env.push_back(k + "=" + v);
      p = q;
    }
  }

  if (!runs) {
    std::ofstream(file) << 0 << " " << 0 << "\n" << plistPath << "\n";
    return 0;
  }
  int ready[2];
  if (::pipe(ready) != 0) return die(1, "pipe");
  pid_t first = ::fork();
  if (first < 0) return die(1, "fork");
  if (first == 0) {
    ::close(lockFd);
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    // The supervisor: owns the program, forgets nothing of it until it ends.
    int null = ::open("/dev/null", O_RDWR);
    std::string logPath = stateDir + "/" + label + ".log";
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(null, 0);
    ::dup2(log >= 0 ? log : null, 1);
    ::dup2(log >= 0 ? log : null, 2);
    pid_t prog = ::fork();
    if (prog == 0) {
      ::close(ready[0]);
      ::close(ready[1]);
      closeFrom(3);
      if (uid != 0) {
        ::setgroups(0, nullptr);
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
      }
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& e : env) envp.push_back(e.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    std::ofstream(file) << ::getpid() << " " << prog << "\n" << plistPath << "\n";
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    ::close(ready[1]);
    ::close(ready[0]);
    int st;
    while (::waitpid(prog, &st, 0) < 0 && errno == EINTR) {
    }
    // The job stays loaded after its program ended, as with launchd; under the
    // launchd lock, so that a bootout that has just forgotten the job is not undone.
    int lk = ::open((stateDir + "/launchd.lock").c_str(), O_RDWR | O_CLOEXEC);
    ::flock(lk, LOCK_EX);
    Job j;
    if (readJob(file, j) && j.program == prog) std::ofstream(file) << 0 << " " << 0 << "\n" << plistPath << "\n";
    ::close(lk);
    ::_exit(0);
  }
  ::close(ready[1]);
  int st;
  ::waitpid(first, &st, 0);
  char c;
  ssize_t n = ::read(ready[0], &c, 1);
  ::close(ready[0]);
  return n == 1 ? 0 : die(5, "Bootstrap failed: 5: Input/output error");
}

bool splitTarget(const std::string& target, std::string& domain, std::string& label) {
  auto p = target.rfind('/');
  if (p == std::string::npos) return false;
  domain = target.substr(0, p);
  label = target.substr(p + 1);
  return true;
}

int bootout(const std::string& target) {
  std::string domain, label;
  if (!splitTarget(target, domain, label)) return die(64, "Unrecognized target specifier.");
  const std::string file = jobFile(domain, label);
  Job j;
  if (!readJob(file, j)) return die(3, "Boot-out failed: 3: No such process");
  // launchd learns of the exit at once; these polls are short so as not to add
  // what it would not.
  if (alive(j.program)) {
    ::kill(j.program, SIGTERM);
    for (int i = 0; i < 1000 && alive(j.program); ++i) ::usleep(5000);
    if (alive(j.program)) ::kill(j.program, SIGKILL);
    for (int i = 0; i < 400 && alive(j.program); ++i) ::usleep(5000);
  }
  // The job is forgotten first, then the launchd lock is let go: the supervisor
  // takes that lock to record its program's end, so waiting for it while holding
  // the lock would only wait out the limit. Finding the job gone, it writes nothing.
  ::unlink(file.c_str());
  ::flock(lockFd, LOCK_UN);
  for (int i = 0; i < 400 && alive(j.supervisor); ++i) ::usleep(5000);
  return 0;
}

int print(const std::string& target) {
  std::string domain, label;
  if (!splitTarget(target, domain, label)) return die(64, "Unrecognized target specifier.");
  Job j;
  if (!readJob(jobFile(domain, label), j))
    return die(113, "Could not find service \"" + label + "\" in domain for port");
  std::printf("%s = {\n\tstate = %s\n\tpid = %d\n}\n", target.c_str(), alive(j.program) ? "running" : "not running",
              j.program);
  return 0;
}

int launchctl(const std::vector<std::string>& a) {
  ::mkdir((stateDir + "/loaded").c_str(), 0755);
  lockFd = ::open((stateDir + "/launchd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ::flock(lockFd, LOCK_EX);
  if (a.size() == 3 && a[0] == "bootstrap") return bootstrap(a[1], a[2]);
  if (a.size() == 2 && a[0] == "bootout") return bootout(a[1]);
  if (a.size() == 2 && a[0] == "print") return print(a[1]);
  return die(64, "Usage: launchctl <subcommand> ...");
}

// ---- codesign ----
std::string sha256File(const std::string& path) {
  std::string data = slurp(path);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}
const char* kSeal = "Contents/_CodeSignature/CodeResources";

void sealLines(const std::string& root, const std::string& rel, std::vector<std::string>& out, bool& odd) {
  std::string path = rel.empty() ? root : root + "/" + rel;
  DIR* d = ::opendir(path.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (auto& n : names) {
    std::string r = rel.empty() ? n : rel + "/" + n;
    if (r == kSeal) continue;
    std::string p = root + "/" + r;
    struct stat st;
    ::lstat(p.c_str(), &st);
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t k = ::readlink(p.c_str(), buf, sizeof buf);
      out.push_back("link " + std::string(buf, k > 0 ? size_t(k) : 0) + " " + r);
    } else if (S_ISDIR(st.st_mode)) {
      sealLines(root, r, out, odd);
    } else if (S_ISREG(st.st_mode)) {
      out.push_back(sha256File(p) + " " + r);
    } else {
      odd = true;
    }
  }
}

int codesign(const std::vector<std::string>& a) {
  if (a.size() == 3 && a[0] == "-s" && a[1] == "-") {
    std::vector<std::string> lines;
    bool odd = false;
    sealLines(a[2], "", lines, odd);
    ::mkdir((a[2] + "/Contents/_CodeSignature").c_str(), 0755);
    std::ofstream f(a[2] + "/" + kSeal);
    for (auto& l : lines) f << l << "\n";
    return f ? 0 : die(1, a[2] + ": cannot write the signature");
  }
  if (a.size() != 4 || a[0] != "--verify" || a[1] != "--deep" || a[2] != "--strict")
    return die(2, "Usage: codesign --verify --deep --strict PATH");
  const std::string& b = a[3];
  if (!exists(b + "/" + kSeal)) return die(1, b + ": code object is not signed at all");
  std::vector<std::string> lines;
  bool odd = false;
  sealLines(b, "", lines, odd);
  std::istringstream sealed(slurp(b + "/" + kSeal));
  std::vector<std::string> want;
  for (std::string l; std::getline(sealed, l);) want.push_back(l);
  if (odd || lines != want) return die(1, b + ": a sealed resource is missing or invalid");
  return 0;
}

// ---- plutil ----
int plutil(const std::vector<std::string>& a) {
  if (a.size() != 6 || a[0] != "-extract" || a[2] != "raw" || a[3] != "-o" || a[4] != "-")
    return die(1, "usage: plutil -extract KEY raw -o - FILE");
  std::string xml = slurp(a[5]);
  std::string v;
  if (xml.empty() || !plistString(xml, a[1], v)) return die(1, a[5] + ": Could not extract value");
  std::printf("%s\n", v.c_str());
  return 0;
}

// ---- open ----
int openApp(const std::vector<std::string>& a) {
  if (a.size() < 2 || a[0] != "-a") return die(1, "usage: open -a APP [--args ...]");
  if (hasSwitch("open-fails")) return die(1, "LSOpenURLsWithRole() failed with error -10810");
  std::string exe;
  if (!plistString(slurp(a[1] + "/Contents/Info.plist"), "CFBundleExecutable", exe))
    return die(1, "Unable to find application named '" + a[1] + "'");
  std::vector<std::string> args = {a[1] + "/Contents/MacOS/" + exe};
  for (size_t i = 2; i < a.size(); ++i)
    if (!(i == 2 && a[i] == "--args")) args.push_back(a[i]);
  pid_t p = ::fork();
  if (p == 0) {
    ::setsid();
    if (::fork() != 0) ::_exit(0);
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    closeFrom(3);
    std::vector<char*> argv;
    for (auto& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int st;
  ::waitpid(p, &st, 0);
  return 0;
}

// ---- chmod ----
int removeACL(const std::string& path, bool recursive) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return die(1, "chmod: " + path + ": No such file or directory");
  if (!S_ISLNK(st.st_mode)) {
    ::removexattr(path.c_str(), "system.posix_acl_access");
    ::removexattr(path.c_str(), "system.posix_acl_default");
  }
  if (recursive && S_ISDIR(st.st_mode)) {
    DIR* d = ::opendir(path.c_str());
    std::vector<std::string> names;
    while (dirent* e = d ? ::readdir(d) : nullptr)
      if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) names.push_back(e->d_name);
    if (d) ::closedir(d);
    for (auto& n : names)
      if (int r = removeACL(path + "/" + n, true); r != 0) return r;
  }
  return 0;
}
int chmodTool(const std::vector<std::string>& a) {
  if (a.size() == 2 && (a[0] == "-N" || a[0] == "-RN")) return removeACL(a[1], a[0] == "-RN");
  if (a.size() < 2) return die(1, "usage: chmod [-N | -RN] FILE | chmod MODE FILE...");
  char* end = nullptr;
  long mode = std::strtol(a[0].c_str(), &end, 8);
  if (*end != '\0' || mode < 0 || mode > 07777) return die(1, "chmod: Invalid file mode: " + a[0]);
  for (size_t i = 1; i < a.size(); ++i)
    if (::chmod(a[i].c_str(), static_cast<mode_t>(mode)) != 0) return die(1, "chmod: " + a[i] + ": " + std::strerror(errno));
  return 0;
}

// ---- ps ----
int ps(const std::vector<std::string>& a) {
  if (a != std::vector<std::string>{"-axo", "pid=,uid=,comm="}) return die(1, "usage: ps -axo pid=,uid=,comm=");
  DIR* d = ::opendir("/proc");
  std::vector<int> pids;
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (int p = std::atoi(e->d_name); p > 0) pids.push_back(p);
  if (d) ::closedir(d);
  std::sort(pids.begin(), pids.end());
  for (int p : pids) {
    const std::string base = "/proc/" + std::to_string(p);
    std::string status = slurp(base + "/status");
    auto u = status.find("\nUid:");
    if (u == std::string::npos) continue;
    long uid = std::strtol(status.c_str() + u + 5, nullptr, 10);
    char buf[4096];
    ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
    std::string comm;
    if (n > 0) {
      comm.assign(buf, size_t(n));
      if (comm.size() > 10 && comm.ends_with(" (deleted)")) comm.resize(comm.size() - 10);
    } else {
      std::string c = slurp(base + "/comm");
      while (!c.empty() && c.back() == '\n') c.pop_back();
      comm = "(" + c + ")";
    }
    std::printf("%5d %5ld %s\n", p, uid, comm.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  std::string tool = self.substr(self.rfind('/') + 1);
  std::string dir = self.find('/') == std::string::npos ? "." : self.substr(0, self.rfind('/'));
  stateDir = exists(dir + "/mactools.d") ? dir + "/mactools.d" : "/var/run/vesk-fake-mactools";
  ::mkdir(stateDir.c_str(), 0755);
  std::vector<std::string> args(argv + 1, argv + argc);
  {
    std::ofstream j(stateDir + "/journal", std::ios::app);
    j << tool;
    for (auto& s : args) j << " " << s;
    j << "\n";
  }
  // "hold-TOOL" or "hold-TOOL:FIRST-ARGUMENT" in "switches": the tool waits (two
  // minutes at most) until the word is gone, so that a test can stop its caller
  // at a known point.
  auto held = [&] {
    return hasSwitch("hold-" + tool) || (!args.empty() && hasSwitch("hold-" + tool + ":" + args[0]));
  };
  for (int i = 0; i < 6000 && held(); ++i) ::usleep(20000);
  if (tool == "launchctl") {
    int rc = launchctl(args);
    std::ofstream(stateDir + "/journal", std::ios::app) << "  -> " << rc << "\n";
    return rc;
  }
  if (tool == "codesign") return codesign(args);
  if (tool == "plutil") return plutil(args);
  if (tool == "open") return openApp(args);
  if (tool == "chmod") return chmodTool(args);
  if (tool == "ps") return ps(args);
  return die(127, "fake mactools: unknown tool " + tool);
}
