// relay-run: the local relay in front of a running core's ports, for looking at
// an adapter or client through it by hand. Prints the relay's own ports, then its
// health line every few seconds until interrupted.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/format.h"
#include "core/relay/local_relay.h"
#include "devtool/registry.h"

namespace {

int relayRun(const vesk::devtool::Args& args) {
  if (args.size() != 2) {
    std::fprintf(stderr, "usage: vesk-devtool relay-run CORE_SOCKS_PORT CORE_DNS_PORT\n");
    return 2;
  }
  vesk::core::relayBackend backend{static_cast<uint16_t>(std::atoi(args[0].c_str())),
                                   static_cast<uint16_t>(std::atoi(args[1].c_str()))};
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto relay = vesk::core::newLocalRelay(backend);
  if (!relay) {
    std::fprintf(stderr, "relay: %s (temporary=%s)\n", relay.error().message().c_str(),
                 vesk::core::transientLocalChannelError(relay.error()) ? "true" : "false");
    return 1;
  }
  auto [socks, dns] = (*relay)->ports();
  std::printf("socks=%s dns=%s\n", vesk::core::loopback(socks).c_str(), vesk::core::loopback(dns).c_str());
  std::fflush(stdout);
  timespec every{5, 0};
  for (;;) {
    if (sigtimedwait(&set, nullptr, &every) > 0) break;
    auto h = (*relay)->health();
    std::printf("%s\n", vesk::strf("relay closed=%t generation=%d connections=%d slots=%d dns_slots=%d accept_errors=%d",
                                   h.closed, h.generation, h.connections, h.slots, h.dnsSlots, h.acceptErrors)
                            .c_str());
    std::fflush(stdout);
  }
  (*relay)->close();
  return 0;
}

const bool kRegistered = vesk::devtool::add(
    {"relay-run", "relay-run SOCKS DNS  run the local relay in front of a core's loopback ports, print its health",
     relayRun});

}  // namespace
