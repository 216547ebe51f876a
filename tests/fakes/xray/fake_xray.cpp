// A stand-in for the Xray core, for tests on Linux. Started like the real program
// ("run -c stdin:", the configuration on standard input), it serves the first
// "socks" inbound of the configuration at its "listen" address and "port" with
// the inbound's user name and password (RFC 1929 only), and carries every
// CONNECT through the first outbound that names a server ("vnext" or "servers"):
// it dials that server, asks it with "CONNECT host port\n" and relays once the
// server has answered "OK\n" (TunnelServer in tunnel.h is such a server). A
// server that cannot be reached or does not answer fails the CONNECT, as a real
// core's would.
//
// Switches come from a JSON object in PROGRAM.fake.json next to the program's own
// path (argv[0]):
//   "journal": path   write {"pid","uid","gid","args","config"} there once the
//                     configuration is read
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "fakes/xray/tunnel.h"

using nlohmann::json;
using namespace vesk::fakes;

namespace {

struct Inbound {
  std::string listen = "127.0.0.1";
  int port = 0;
  std::string user, pass;
};

struct Server {
  std::string address;
  int port = 0;
};

bool findInbound(const json& cfg, Inbound& in) {
  if (!cfg.contains("inbounds") || !cfg["inbounds"].is_array()) return false;
  for (const auto& i : cfg["inbounds"]) {
    if (!i.is_object() || i.value("protocol", "") != "socks") continue;
    in.listen = i.value("listen", "127.0.0.1");
    in.port = i.value("port", 0);
    const auto& s = i.value("settings", json::object());
    if (s.contains("accounts") && s["accounts"].is_array() && !s["accounts"].empty()) {
      in.user = s["accounts"][0].value("user", "");
      in.pass = s["accounts"][0].value("pass", "");
    }
    return in.port > 0;
  }
  return false;
}

bool findServer(const json& cfg, Server& out) {
  if (!cfg.contains("outbounds") || !cfg["outbounds"].is_array()) return false;
  for (const auto& o : cfg["outbounds"]) {
    if (!o.is_object() || !o.contains("settings") || !o["settings"].is_object()) continue;
    const auto& s = o["settings"];
    for (const char* key : {"vnext", "servers"}) {
      if (!s.contains(key) || !s[key].is_array() || s[key].empty() || !s[key][0].is_object()) continue;
      out.address = s[key][0].value("address", "");
      out.port = s[key][0].value("port", 0);
      if (!out.address.empty() && out.port > 0) return true;
    }
  }
  return false;
}

void reply(int c, uint8_t code) {
  const uint8_t r[10] = {5, code, 0, 1, 0, 0, 0, 0, 0, 0};
  writeFull(c, r, sizeof r);
}

void serveClient(int c, const Inbound& in, const Server& srv) {
  uint8_t head[2];
  if (!readFull(c, head, 2) || head[0] != 5) return;
  uint8_t methods[255];
  if (!readFull(c, methods, head[1])) return;
  bool password = false;
  for (int i = 0; i < head[1]; ++i) password = password || methods[i] == 2;
  const uint8_t choice[2] = {5, uint8_t(password ? 2 : 0xFF)};
  if (!writeFull(c, choice, 2) || !password) return;

  uint8_t ver, len;
  std::string user, pass;
  if (!readFull(c, &ver, 1) || !readFull(c, &len, 1)) return;
  user.resize(len);
  if (!readFull(c, user.data(), len) || !readFull(c, &len, 1)) return;
  pass.resize(len);
  if (!readFull(c, pass.data(), len)) return;
  const bool good = ver == 1 && user == in.user && pass == in.pass;
  const uint8_t authed[2] = {1, uint8_t(good ? 0 : 1)};
  if (!writeFull(c, authed, 2) || !good) return;

  uint8_t req[4];
  if (!readFull(c, req, 4) || req[0] != 5) return;
  if (req[1] != 1) return reply(c, 7);
  std::string host;
  if (req[3] == 1) {
    uint8_t a[4];
    if (!readFull(c, a, 4)) return;
    char t[INET_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET, a, t, sizeof t);
  } else if (req[3] == 4) {
    uint8_t a[16];
    if (!readFull(c, a, 16)) return;
    char t[INET6_ADDRSTRLEN];
    host = ::inet_ntop(AF_INET6, a, t, sizeof t);
  } else if (req[3] == 3) {
    if (!readFull(c, &len, 1)) return;
    host.resize(len);
    if (!readFull(c, host.data(), len)) return;
  } else {
    return reply(c, 8);
  }
  uint8_t pb[2];
  if (!readFull(c, pb, 2)) return;
  const int port = pb[0] << 8 | pb[1];

  int up = dialTCP(srv.address, srv.port);
  if (up < 0) return reply(c, 5);
  std::string ask = "CONNECT " + host + " " + std::to_string(port) + "\n", answer;
  if (!writeFull(up, ask.data(), ask.size()) || !readLine(up, answer) || answer != "OK") {
    ::close(up);
    return reply(c, 4);
  }
  reply(c, 0);
  pump(c, up);
  ::close(up);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::string cfgText((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  json cfg = json::parse(cfgText, nullptr, false);
  if (cfg.is_discarded()) {
    std::fprintf(stderr, "fake xray: configuration is not JSON\n");
    return 23;
  }

  json opts;
  std::ifstream optFile(std::string(argv[0]) + ".fake.json");
  if (optFile) opts = json::parse(optFile, nullptr, false);
  if (opts.is_object() && opts.contains("journal")) {
    json args = json::array();
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    json j = {{"pid", ::getpid()}, {"uid", ::getuid()}, {"gid", ::getgid()}, {"args", args}, {"config", cfg}};
    std::ofstream(opts["journal"].get<std::string>()) << j.dump() << "\n";
  }

  Inbound in;
  Server srv;
  if (!findInbound(cfg, in) || !findServer(cfg, srv)) {
    std::fprintf(stderr, "fake xray: no socks inbound or no server\n");
    return 23;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(in.port));
  if (::inet_pton(AF_INET, in.listen.c_str(), &sa.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    std::perror("fake xray: listen");
    return 23;
  }
  std::printf("fake xray: socks on %s:%d via %s:%d\n", in.listen.c_str(), in.port, srv.address.c_str(), srv.port);
  std::fflush(stdout);
  for (;;) {
    int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::thread([c, in, srv] {
      serveClient(c, in, srv);
      ::close(c);
    }).detach();
  }
}
