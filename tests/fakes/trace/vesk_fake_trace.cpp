// vesk-fake-trace: the trace endpoint for sandboxed runs and end-to-end tests.
//   vesk-fake-trace --listen ADDR:PORT [--listen ADDR:PORT]... --dir DIR [--name HOST]...
//                   [--ip ADDR]... [--loc SOURCE=CC]... [--default-loc CC]
// SOURCE is an address or a range ADDR/BITS (the longest range holding the
// caller wins; its exact address before any range).
// Writes DIR/ca.pem (the test CA that signed the server certificate), prints
// "ready PORT" (the first listener's) on standard output and serves until
// SIGTERM or SIGINT. Every listener serves the same certificate.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fakes/trace/trace_server.h"
#include "support/signals.h"

int main(int argc, char** argv) {
  std::vector<std::string> listens;
  std::string dir = ".";
  std::vector<std::string> names, ips;
  vesk::fakes::TraceBehavior b;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--listen") listens.push_back(v);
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
  for (const auto& listen : listens) {
    size_t colon = listen.rfind(':');
    vesk::fakes::TraceServer::Options opt;
    opt.bindAddr = listen.substr(0, colon);
    if (opt.bindAddr.size() > 2 && opt.bindAddr.front() == '[')
      opt.bindAddr = opt.bindAddr.substr(1, opt.bindAddr.size() - 2);
    opt.port = std::atoi(listen.c_str() + colon + 1);
    opt.cert = cert;
    opt.behavior = b;
    servers.push_back(std::make_unique<vesk::fakes::TraceServer>(opt));
  }
  std::printf("ready %d\n", servers.front()->port());
  std::fflush(stdout);
  int sig;
  sigwait(&set, &sig);
  for (auto& server : servers) server->stop();
  return 0;
}
