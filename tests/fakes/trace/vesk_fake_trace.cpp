// vesk-fake-trace: the trace endpoint for sandboxed runs and end-to-end tests.
//   vesk-fake-trace --listen ADDR:PORT [--listen ADDR:PORT]... --dir DIR [--name HOST]...
//                   [--ip ADDR]... [--loc SOURCE=CC]... [--default-loc CC] [--switches FILE]
// SOURCE is an address or a range ADDR/BITS (the longest range holding the
// caller wins; its exact address before any range).
// With --switches, the listeners of one address family can fail while the
// other's answer: FILE holds lines "4 MODE" or "6 MODE", MODE one of "trace"
// (the ordinary answer), "status:N" (that status, no body), "reset" (the
// connection reset once the request is read) or "hang" (never an answer); a
// family without a line answers as usual. The file is read whenever it
// changes; once its text is in force it is copied to FILE.applied.
// Writes DIR/ca.pem (the test CA that signed the server certificate), prints
// "ready PORT" (the first listener's) on standard output and serves until
// SIGTERM or SIGINT. Every listener serves the same certificate.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/trace/trace_server.h"
#include "support/signals.h"

namespace {

std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The behaviour of one family's listeners under a switches text.
vesk::fakes::TraceBehavior familyBehavior(const vesk::fakes::TraceBehavior& base, const std::string& text,
                                          char family) {
  vesk::fakes::TraceBehavior b = base;
  std::istringstream lines(text);
  std::string fam, mode;
  while (lines >> fam >> mode) {
    if (fam.size() != 1 || fam[0] != family) continue;
    if (mode == "reset") b.mode = vesk::fakes::TraceMode::Reset;
    else if (mode == "hang") b.mode = vesk::fakes::TraceMode::Hang;
    else if (mode.rfind("status:", 0) == 0) {
      b.mode = vesk::fakes::TraceMode::Status;
      b.status = std::atoi(mode.c_str() + 7);
    } else b.mode = vesk::fakes::TraceMode::Trace;
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> listens;
  std::string dir = ".";
  std::vector<std::string> names, ips;
  std::string switches;
  vesk::fakes::TraceBehavior b;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") listens.push_back(v);
    else if (k == "--dir") dir = v;
    else if (k == "--name") names.push_back(v);
    else if (k == "--ip") ips.push_back(v);
    else if (k == "--default-loc") b.defaultLoc = v;
    else if (k == "--switches") switches = v;
    else if (k == "--loc" && v.find('=') != std::string::npos) b.locByIP[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (listens.empty()) listens.push_back("127.0.0.1:0");
  for (const auto& l : listens)
    if (l.rfind(':') == std::string::npos) {
      std::fprintf(stderr, "--listen wants ADDR:PORT\n");
      return 2;
    }
  sigset_t set = vesk::testing::blockSignals();

  vesk::fakes::TestCA ca;
  if (names.empty() && ips.empty()) names = {"localhost"};
  vesk::fakes::CertPair cert = ca.issue(names, ips);
  ca.writeCAFile(dir);
  std::vector<std::unique_ptr<vesk::fakes::TraceServer>> servers;
  std::vector<char> families;
  for (const auto& listen : listens) {
    size_t colon = listen.rfind(':');
    vesk::fakes::TraceServer::Options opt;
    opt.bindAddr = listen.substr(0, colon);
    if (opt.bindAddr.size() > 2 && opt.bindAddr.front() == '[')
      opt.bindAddr = opt.bindAddr.substr(1, opt.bindAddr.size() - 2);
    opt.port = std::atoi(listen.c_str() + colon + 1);
    opt.cert = cert;
    opt.behavior = b;
    families.push_back(opt.bindAddr.find(':') == std::string::npos ? '4' : '6');
    servers.push_back(std::make_unique<vesk::fakes::TraceServer>(opt));
  }
  std::atomic<bool> done{false};
  std::thread watcher;
  if (!switches.empty())
    watcher = std::thread([&] {
      std::string applied;
      while (!done) {
        std::string text = readAll(switches);
        if (text != applied) {
          for (size_t i = 0; i < servers.size(); ++i) servers[i]->setBehavior(familyBehavior(b, text, families[i]));
          applied = text;
          std::ofstream(switches + ".applied.tmp") << text;
          std::rename((switches + ".applied.tmp").c_str(), (switches + ".applied").c_str());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  std::printf("ready %d\n", servers.front()->port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  done = true;
  if (watcher.joinable()) watcher.join();
  for (auto& server : servers) server->stop();
  return 0;
}
