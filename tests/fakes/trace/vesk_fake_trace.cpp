// vesk-fake-trace: the trace endpoint for sandboxed runs and end-to-end tests.
//   vesk-fake-trace --listen ADDR:PORT --dir DIR [--name HOST]... [--ip ADDR]...
//                   [--loc SOURCE=CC]... [--default-loc CC]
// Writes DIR/ca.pem (the test CA that signed the server certificate), prints
// "ready PORT" on standard output and serves until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fakes/trace/trace_server.h"

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:0", dir = ".";
  std::vector<std::string> names, ips;
  vesk::fakes::TraceBehavior b;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") listen = v;
    else if (k == "--dir") dir = v;
    else if (k == "--name") names.push_back(v);
    else if (k == "--ip") ips.push_back(v);
    else if (k == "--default-loc") b.defaultLoc = v;
    else if (k == "--loc" && v.find('=') != std::string::npos) b.locByIP[v.substr(0, v.find('='))] = v.substr(v.find('=') + 1);
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "--listen wants ADDR:PORT\n");
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  vesk::fakes::TestCA ca;
  if (names.empty() && ips.empty()) names = {"localhost"};
  vesk::fakes::TraceServer::Options opt;
  opt.bindAddr = listen.substr(0, colon);
  if (opt.bindAddr.size() > 2 && opt.bindAddr.front() == '[') opt.bindAddr = opt.bindAddr.substr(1, opt.bindAddr.size() - 2);
  opt.port = std::atoi(listen.c_str() + colon + 1);
  opt.cert = ca.issue(names, ips);
  opt.behavior = b;
  ca.writeCAFile(dir);
  vesk::fakes::TraceServer server(opt);
  std::printf("ready %d\n", server.port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  server.stop();
  return 0;
}
