// vesk-relay-bench: runs the local relay in front of a core's SOCKS5 and DNS ports,
// listening where it is told, for the relay benchmark's RELAY_CMD slot.
//
//   vesk-relay-bench -listen 127.0.0.1:PORT [-dns-listen 127.0.0.1:PORT]
//                    -socks CORE_SOCKS_PORT [-dns CORE_DNS_PORT] [-copy 1]
// -copy 1 moves stream bytes through buffers instead of splicing them, the way the
// relay has to on macOS.
// Runs until SIGINT or SIGTERM, then closes the relay.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/relay/local_relay.h"

using namespace vesk;
using namespace vesk::core;

namespace {

uint16_t portOf(const std::string& s) {
  auto colon = s.rfind(':');
  return static_cast<uint16_t>(std::atoi(s.c_str() + (colon == std::string::npos ? 0 : colon + 1)));
}

Result<asio::ip::tcp::acceptor> listenAt(asio::io_context& io, uint16_t port) {
  asio::ip::tcp::acceptor a(io);
  asio::error_code ec;
  asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::fromErrno(ec.value(), "listen " + loopback(port)));
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t listen = 0, dnsListen = 0;
  bool copy = false;
  relayBackend backend;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "-listen") listen = portOf(v);
    else if (k == "-dns-listen") dnsListen = portOf(v);
    else if (k == "-socks") backend.socks = portOf(v);
    else if (k == "-dns") backend.dns = portOf(v);
    else if (k == "-copy") copy = v == "1";
    else {
      std::fprintf(stderr, "unknown option %s\n", k.c_str());
      return 2;
    }
  }
  if (!listen || !backend.socks) {
    std::fprintf(stderr,
                 "usage: %s -listen 127.0.0.1:PORT [-dns-listen 127.0.0.1:PORT] -socks PORT [-dns PORT] "
                 "[-copy 1]\n",
                 argv[0]);
    return 2;
  }
  // The relay asks for its SOCKS entry first and then for its DNS entry.
  int calls = 0;
  auto tcp = [&](asio::io_context& io) -> Result<asio::ip::tcp::acceptor> {
    ++calls;
    if (calls == 1) return listenAt(io, listen);
    return dnsListen ? listenAt(io, dnsListen) : listenLoopbackTCP(io);
  };
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the loop thread inherits the mask

  auto relay = newLocalRelayUsing(backend, tcp, listenLoopbackUDP);
  if (!relay) {
    std::fprintf(stderr, "relay: %s\n", relay.error().message().c_str());
    return 1;
  }
  if (copy) (*relay)->spliceStreams(false);
  auto [s, d] = (*relay)->ports();
  std::fprintf(stderr, "relay socks=%u dns=%u -> core socks=%u dns=%u\n", s, d, backend.socks, backend.dns);
  int sig = 0;
  sigwait(&set, &sig);
  (*relay)->close();
  return 0;
}
