// The desktop application's stand-in, placed in a test bundle as its
// CFBundleExecutable. Started (by the fake open) in the owner's session, it logs
// its start, then acknowledges its version to the owner's service with
// "update-ack" as the real application does after an update, and runs until
// SIGTERM. Its control directory is $HOME/.vesk-fake-app:
//   switches  words: "no-ack" (never acknowledges), "refuse-quit" (ignores SIGTERM)
//   log       "started PID UID VERSION", "ack VERSION true|false", "quit PID"
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string ctlDir;

std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}
bool hasSwitch(const std::string& w) {
  std::istringstream in(slurp(ctlDir + "/switches"));
  for (std::string x; in >> x;)
    if (x == w) return true;
  return false;
}
void logLine(const std::string& s) { std::ofstream(ctlDir + "/log", std::ios::app) << s << "\n"; }

std::string plistString(const std::string& xml, const std::string& key) {
  auto p = xml.find("<key>" + key + "</key>");
  if (p == std::string::npos) return "";
  auto s = xml.find("<string>", p);
  auto e = xml.find("</string>", s);
  return s == std::string::npos || e == std::string::npos ? "" : xml.substr(s + 8, e - s - 8);
}

// One request on the owner's socket; the answer line with our id, or "".
std::string ask(const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string path = "/var/run/vesk/" + std::to_string(::getuid()) + ".sock";
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string line = request + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string buf;
  char c[4096];
  std::string answer;
  while (answer.empty()) {
    ssize_t n = ::read(fd, c, sizeof c);
    if (n <= 0) break;
    buf.append(c, size_t(n));
    size_t nl;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string l = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (l.find("\"id\":7") != std::string::npos) answer = l;
    }
  }
  ::close(fd);
  return answer;
}

volatile sig_atomic_t quit = 0;
void onTerm(int) { quit = 1; }

}  // namespace

int main(int, char** argv) {
  const char* home = std::getenv("HOME");
  ctlDir = std::string(home ? home : "/tmp") + "/.vesk-fake-app";
  ::mkdir(ctlDir.c_str(), 0755);
  char real[PATH_MAX];
  std::string exe = ::realpath(argv[0], real) ? real : argv[0];
  std::string bundle = exe.substr(0, exe.rfind("/Contents/"));
  std::string version = plistString(slurp(bundle + "/Contents/Info.plist"), "CFBundleShortVersionString");
  logLine("started " + std::to_string(::getpid()) + " " + std::to_string(::getuid()) + " " + version);

  if (hasSwitch("refuse-quit")) ::signal(SIGTERM, SIG_IGN);
  else ::signal(SIGTERM, onTerm);

  if (!hasSwitch("no-ack")) {
    for (int i = 0; i < 300 && !quit; ++i) {
      std::string r = ask("{\"id\":7,\"cmd\":\"update-ack\",\"appVersion\":\"" + version + "\"}");
      if (r.find("\"acknowledged\":true") != std::string::npos) {
        logLine("ack " + version + " true");
        break;
      }
      if (!r.empty() && i == 0) logLine("ack " + version + " false");
      ::usleep(200000);
    }
  }
  while (!quit) ::pause();
  logLine("quit " + std::to_string(::getpid()));
  return 0;
}
