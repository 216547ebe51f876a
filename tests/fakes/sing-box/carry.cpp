/*
 * Accepts redirected TCP connections and DNS queries on loopback listeners and passes them on.
 * readCarryConfig fills a CarryConfig; startCarrier copies it to the heap and starts detached
 * threads that give each connection or datagram a thread of its own. A TCP client's original
 * destination is read back from its socket and requested through the SOCKS5 outbound, then bytes
 * flow both ways. A DNS query takes the first rule that fits and is refused locally or relayed to
 * one server. The mode callback is asked on each query, so a mode change needs no restart.
 */
#include "carry.h"

#include <arpa/inet.h>
#include <linux/netfilter_ipv4.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "programs.h"

namespace fakesb {

using nlohmann::json;

namespace {

// Bounds the single wait in ask, which does not resend: a lost datagram becomes an empty answer
// after five seconds.
constexpr int kDNSWaitMs = 5000;
// IP6T_SO_ORIGINAL_DST: the header that names it does not mix with the IPv4 one.
constexpr int kIP6OriginalDst = 80;

// Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a closed peer into a
// false return instead of a SIGPIPE that would end the process.
bool sendAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// End of stream before n bytes counts as failure, so callers never parse a partial field. With n
// of 0 it succeeds without reading.
bool recvAll(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// A socket bound to 127.0.0.1 (or ::1, IPv6 only) at `port` (0: any free
// one); -1 on failure.
int bindLoopback(int type, int port, int family = AF_INET) {
  int fd = ::socket(family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET6) {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(uint16_t(port));
    sa->sin6_addr = in6addr_loopback;
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(uint16_t(port));
    sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *sa;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 ||
      (type == SOCK_STREAM && ::listen(fd, 128) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Tells which port the kernel chose when bindLoopback was given 0. Callers pass IPv4 sockets,
// which is why a sockaddr_in is enough.
int boundPort(int fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  return ntohs(sa.sin_port);
}

// Copies both ways until both sides have finished, passing half-closes on.
void splice(int a, int b) {
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  bool open[2] = {true, true};
  char buf[16384];
  while (open[0] || open[1]) {
    p[0].events = open[0] ? POLLIN : 0;
    p[1].events = open[1] ? POLLIN : 0;
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll reports POLLHUP and POLLERR even when no events are requested, so a finished side has
      // to be skipped by its open flag.
      if (!open[i] || !(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int from = i == 0 ? a : b, to = i == 0 ? b : a;
      ssize_t n = ::recv(from, buf, sizeof buf, 0);
      if (n > 0 && sendAll(to, buf, size_t(n))) continue;
      if (n < 0 || p[i].revents & POLLERR) return;  // a reset ends both ways
      // Reached at end of stream, or when `to` takes no more data. Only this direction ends: a
      // client that sends its request and shuts down its write side still receives the whole
      // response.
      open[i] = false;
      ::shutdown(to, SHUT_WR);
    }
  }
}

// Ends a client connection with a reset, as a refused connection would.
void resetClose(int fd) {
  // Lingering for zero seconds makes close discard unsent data and send RST in place of FIN.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

// A SOCKS5 CONNECT to `dst` (IPv4 or IPv6) through the configured outbound,
// with user name and password authentication (RFC 1929); -1 when any step fails.
int socksConnect(const CarryConfig& c, const sockaddr_storage& dst) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(c.socksPort));
  ::inet_pton(AF_INET, c.socksHost.c_str(), &sa.sin_addr);
  // The longest read is the tail of a reply with a domain name: 255 name bytes and 2 port bytes,
  // 257 in all.
  unsigned char r[262];
  // Both lengths are single bytes, so name and password may have at most 255 bytes each. User "ab"
  // with password "xyz" gives 1, 2, a, b, 3, x, y, z.
  std::string auth = {1, char(c.user.size())};
  auth += c.user;
  auth += char(c.pass.size());
  auth += c.pass;
  std::string req = {5, 1, 0};
  if (dst.ss_family == AF_INET6) {
    const auto& d = reinterpret_cast<const sockaddr_in6&>(dst);
    req += char(4);
    req.append(reinterpret_cast<const char*>(&d.sin6_addr), 16);
    // The socket address already holds the port in network order, so its bytes are copied
    // unswapped: port 443 goes out as 1, 187.
    req.append(reinterpret_cast<const char*>(&d.sin6_port), 2);
  } else {
    const auto& d = reinterpret_cast<const sockaddr_in&>(dst);
    req += char(1);
    req.append(reinterpret_cast<const char*>(&d.sin_addr), 4);
    req.append(reinterpret_cast<const char*>(&d.sin_port), 2);
  }
  // Version 5, one method offered, method 2 (user name and password). The server must choose 2,
  // otherwise the connection is given up.
  const unsigned char hello[3] = {5, 1, 2};
  // The chain stops at the first failure, and each message waits for the reply to the one before.
  // The last read takes only the fixed four bytes, since the fourth tells how long the rest is.
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && sendAll(s, hello, 3) &&
            recvAll(s, r, 2) && r[0] == 5 && r[1] == 2 && sendAll(s, auth.data(), auth.size()) &&
            recvAll(s, r, 2) && r[1] == 0 && sendAll(s, req.data(), req.size()) && recvAll(s, r, 4) && r[1] == 0;
  if (ok) {
    // The reply's bound address and port must be drained, or they would reach the client as the
    // first bytes of its stream. Type 1 leaves 4 + 2 = 6 bytes to read.
    size_t rest = r[3] == 1 ? 4 : r[3] == 4 ? 16 : 0;
    // A domain name carries its length in one byte. The comma expression stores it and yields
    // true, so a length of 0 is not mistaken for a failure.
    if (r[3] == 3) ok = recvAll(s, r, 1) && (rest = r[0], true);
    ok = ok && recvAll(s, r, rest + 2);
  }
  if (!ok) {
    ::close(s);
    return -1;
  }
  return s;
}

// Owns `client` and closes it on every path, with a reset if no upstream connection was made.
void serveTCP(const CarryConfig& c, int client) {
  sockaddr_storage dst{};
  socklen_t len = sizeof dst;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&dst), &len);
  bool v6 = dst.ss_family == AF_INET6;
  len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // The local address fetched above only tells the family; this call overwrites it with the
  // destination the client asked for before the redirect.
  if (::getsockopt(client, v6 ? SOL_IPV6 : SOL_IP, v6 ? kIP6OriginalDst : SO_ORIGINAL_DST, &dst, &len) != 0)
    return resetClose(client);
  int up = socksConnect(c, dst);
  if (up < 0) return resetClose(client);
  // Pieces are passed on as they come: no waiting for the peer's
  // acknowledgement of the previous one.
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(up, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  splice(client, up);
  ::close(up);
  ::close(client);
}

// Builds the refusal from the query itself, so the ID and question match what the client sent.
// Input shorter than the 12-byte header gives an empty string, for which callers send nothing.
std::string refused(const std::string& query) {
  std::string r = query.substr(0, std::min<size_t>(query.size(), 512));
  if (r.size() < 12) return "";
  // Mask 0x79 keeps the opcode bits and RD and clears AA and TC: a plain recursive query's 0x01
  // becomes 0x81.
  r[2] = char(0x80 | (r[2] & 0x79));  // a response, opcode and RD kept
  r[3] = char(0x80 | 5);              // RA, REFUSED
  // Zeroes the answer, authority and additional counts, because those records are cut off below;
  // the question count in bytes 4 and 5 stays.
  for (int i = 6; i < 12; ++i) r[size_t(i)] = 0;
  // Keep the question only.
  size_t i = 12;
  while (i < r.size() && r[i] != 0) i += size_t((unsigned char)r[i]) + 1;
  // `i` stands on the name's closing zero, and 5 covers that byte, the type and the class. For
  // "a.b" the labels end at 16, so 21 bytes are kept.
  return r.substr(0, std::min(r.size(), i + 5));
}

// The three lists are alternatives: one hit in any of them is enough. A rule with no name
// conditions matches every name.
bool nameMatches(const DNSRule& rule, const std::string& name) {
  bool any = rule.domains.empty() && rule.suffixes.empty() && rule.regexes.empty();
  for (const auto& d : rule.domains)
    if (name == d) return true;
  for (const auto& s : rule.suffixes)
    if (name == s || (name.size() > s.size() && name.ends_with("." + s))) return true;
  for (const auto& re : rule.regexes) {
    // An expression that does not compile counts as no match, so the remaining ones are still
    // tried.
    try {
      if (std::regex_search(name, std::regex(re))) return true;
    } catch (const std::regex_error&) {
    }
  }
  return any;
}

// The interface of the main table's IPv4 default route. Like the real
// program's interface monitor, the last one seen is kept while there is none
// (the network is gone): its direct sockets stay bound to the physical
// interface and fail at once, instead of following the policy rules into the
// adapter.
std::string defaultInterface() {
  // Query threads share `last`, so it is touched only under the lock; reading the route table
  // needs none.
  static std::mutex mu;
  static std::string last;
  std::string found;
  if (FILE* f = std::fopen("/proc/net/route", "re")) {
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
      char name[64];
      unsigned dest = 1, mask = 1, flags = 0;
      // Suppressed fields are not counted, so 4 means name, destination, flags and mask were all
      // read, which the heading line fails. Flag 1 marks a route that is up.
      if (std::sscanf(line, "%63s %x %*x %x %*d %*d %*d %x", name, &dest, &flags, &mask) == 4 && dest == 0 &&
          mask == 0 && (flags & 0x1) != 0) {
        found = name;
        break;
      }
    }
    std::fclose(f);
  }
  std::lock_guard g(mu);
  if (!found.empty()) last = found;
  return last;
}

// Asks one server; the answer, or empty after the wait. A server off the
// machine is reached directly: marked, and bound to the physical interface.
std::string ask(const DNSServer& s, const std::string& msg, unsigned mark, const std::string& iface) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(uint16_t(s.port));
  ::inet_pton(AF_INET, s.address.c_str(), &sa.sin_addr);
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) {
    ::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark);
    const std::string dev = iface.empty() ? defaultInterface() : iface;
    if (!dev.empty()) ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, dev.c_str(), socklen_t(dev.size()));
  }
  std::string out;
  // Connecting a UDP socket makes the kernel drop datagrams from other senders and report a closed
  // port as an error, which ends the wait early.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::send(fd, msg.data(), msg.size(), 0) > 0) {
    pollfd p{fd, POLLIN, 0};
    char buf[65536];
    if (::poll(&p, 1, kDNSWaitMs) > 0) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) out.assign(buf, size_t(n));
    }
  }
  ::close(fd);
  return out;
}

// One instance serves all DNS threads at once. Its configuration stays unchanged after
// construction, and both callbacks must tolerate concurrent calls.
struct Resolver {
  CarryConfig cfg;
  std::function<std::string()> mode;
  std::function<void(json)> journal;

  std::string answer(const std::string& query) const {
    std::string name = queryName(query);
    std::string mode = this->mode ? this->mode() : "";
    std::string tag = cfg.finalServer;
    bool reject = false;
    // Order decides: the first rule that fits both mode and name wins, and later ones are not
    // looked at. If none fits, the final server's tag stands.
    for (const auto& r : cfg.rules) {
      if (!r.mode.empty() && r.mode != mode) continue;
      if (!nameMatches(r, name)) continue;
      reject = r.reject;
      tag = r.server;
      break;
    }
    // Written before the server is asked, so a query that gets no answer is recorded too.
    if (journal) journal({{"event", "dns"}, {"name", name}, {"server", reject ? "reject" : tag}});
    if (reject) return refused(query);
    for (const auto& s : cfg.servers)
      if (s.tag == tag) return ask(s, query, cfg.directMark, cfg.directInterface);
    return "";
  }
};

// Owns `fd` and answers its queries one after another. An empty answer closes the connection, as
// there is nothing to frame.
void serveDNSTCP(const Resolver* res, int fd) {
  for (;;) {
    unsigned char len[2];
    if (!recvAll(fd, len, 2)) break;
    // The length prefix is big-endian: bytes 1 and 44 announce 300 bytes.
    std::string msg(size_t(len[0] << 8 | len[1]), '\0');
    if (!recvAll(fd, msg.data(), msg.size())) break;
    std::string out = res->answer(msg);
    if (out.empty()) break;
    unsigned char head[2] = {(unsigned char)(out.size() >> 8), (unsigned char)(out.size() & 0xff)};
    if (!sendAll(fd, head, 2) || !sendAll(fd, out.data(), out.size())) break;
  }
  ::close(fd);
}

}  // namespace

std::string queryName(const std::string& msg) {
  if (msg.size() < 13) return "";
  std::string name;
  size_t i = 12;
  while (i < msg.size()) {
    size_t n = (unsigned char)msg[i++];
    if (n == 0) return name;
    // Refuses compression pointers and other lengths above 63, and labels that run past the
    // message, before any of their bytes are read.
    if (n & 0xC0 || i + n > msg.size()) return "";
    if (!name.empty()) name += '.';
    for (size_t k = 0; k < n; ++k) name += char(std::tolower((unsigned char)msg[i + k]));
    i += n;
  }
  return "";
}

// Appends to the servers and rules in `out`, so it expects a fresh CarryConfig.
std::optional<std::string> readCarryConfig(const json& cfg, CarryConfig& out) {
  if (cfg.contains("outbounds") && cfg["outbounds"].is_array())
    for (const auto& ob : cfg["outbounds"]) {
      // Only the first socks outbound counts. Without one the port stays 0 and reading goes on.
      if (!ob.is_object() || ob.value("type", "") != "socks") continue;
      out.socksHost = ob.value("server", std::string("127.0.0.1"));
      out.socksPort = ob.value("server_port", 0);
      out.user = ob.value("username", std::string());
      out.pass = ob.value("password", std::string());
      break;
    }
  if (!cfg.contains("dns") || !cfg["dns"].is_object()) return "no dns section";
  const json& dns = cfg["dns"];
  if (dns.contains("servers") && dns["servers"].is_array())
    for (const auto& s : dns["servers"]) {
      // A missing type counts as udp. Servers of other types are left out, so a rule naming one
      // yields no answer.
      if (!s.is_object() || s.value("type", "udp") != "udp") continue;
      out.servers.push_back({s.value("tag", ""), s.value("server", ""), s.value("server_port", 53)});
    }
  if (out.servers.empty()) return "no udp dns server";
  if (dns.contains("rules") && dns["rules"].is_array())
    for (const auto& r : dns["rules"]) {
      if (!r.is_object()) continue;
      DNSRule rule;
      rule.domains = texts(r, "domain");
      rule.suffixes = texts(r, "domain_suffix");
      rule.regexes = texts(r, "domain_regex");
      rule.mode = r.value("clash_mode", "");
      rule.reject = r.value("action", "route") == "reject";
      rule.server = r.value("server", "");
      out.rules.push_back(rule);
    }
  // Taking the front as default relies on the check above that at least one server was read.
  out.finalServer = dns.value("final", out.servers.front().tag);
  if (cfg.contains("route") && cfg["route"].is_object())
    out.directInterface = cfg["route"].value("default_interface", std::string());
  return std::nullopt;
}

std::optional<std::string> startCarrier(const CarryConfig& cfg, std::function<std::string()> mode,
                                        std::function<void(json)> journal, Carrier& out) {
  // The same ports on 127.0.0.1 and, when IPv6 is carried, on ::1 (where the
  // IPv6 redirects deliver).
  std::vector<int> tcps, dnsTCPs, dnsUDPs;
  auto closeAll = [&] {
    for (auto* v : {&tcps, &dnsTCPs, &dnsUDPs})
      for (int fd : *v) ::close(fd);
    tcps.clear(), dnsTCPs.clear(), dnsUDPs.clear();
  };
  std::vector<int> families = {AF_INET};
  if (cfg.inet6) families.push_back(AF_INET6);
  // DNS needs one port number free for both TCP and UDP. The kernel picks the TCP port; if UDP or
  // ::1 cannot take the same number, the next round starts afresh, up to 20 times.
  for (int i = 0; i < 20 && dnsUDPs.size() < families.size(); ++i) {
    closeAll();
    int tcp = bindLoopback(SOCK_STREAM, 0);
    if (tcp < 0) return std::string("transparent listener: ") + std::strerror(errno);
    tcps.push_back(tcp);
    int dnsTCP = bindLoopback(SOCK_STREAM, 0);
    if (dnsTCP < 0) return std::string("dns listener: ") + std::strerror(errno);
    dnsTCPs.push_back(dnsTCP);
    int dnsUDP = bindLoopback(SOCK_DGRAM, boundPort(dnsTCP));
    if (dnsUDP < 0) continue;
    dnsUDPs.push_back(dnsUDP);
    if (!cfg.inet6) break;
    int t6 = bindLoopback(SOCK_STREAM, boundPort(tcp), AF_INET6);
    // Once one IPv6 bind fails, the later ones are skipped. Those that succeeded are still stored
    // below, so closeAll can release them.
    int d6 = t6 < 0 ? -1 : bindLoopback(SOCK_STREAM, boundPort(dnsTCP), AF_INET6);
    int u6 = d6 < 0 ? -1 : bindLoopback(SOCK_DGRAM, boundPort(dnsTCP), AF_INET6);
    for (auto [fd, v] : {std::pair{t6, &tcps}, {d6, &dnsTCPs}, {u6, &dnsUDPs}})
      if (fd >= 0) v->push_back(fd);
  }
  // The UDP socket is the last one bound for a family, so one per family proves the set complete.
  if (dnsUDPs.size() < families.size()) {
    closeAll();
    return std::string("dns listener: ") + std::strerror(errno);
  }
  out.tcpPort = boundPort(tcps.front());
  out.dnsPort = boundPort(dnsTCPs.front());

  auto* shared = new CarryConfig(cfg);  // lives as long as the process
  for (int tcp : tcps)
    std::thread([shared, tcp] {
      for (;;) {
        int c = ::accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([shared, c] { serveTCP(*shared, c); }).detach();
      }
    }).detach();
  // Never freed, because the detached threads below keep using the raw pointer.
  auto* res = new Resolver{cfg, std::move(mode), std::move(journal)};
  for (int dnsUDP : dnsUDPs)
    std::thread([res, dnsUDP] {
      char buf[65536];
      for (;;) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(dnsUDP, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        // Copied because the buffer is reused for the next datagram while this query is still
        // being answered.
        std::string q(buf, size_t(n));
        // A slow server can block for the whole wait, so each query gets its own thread and the
        // listener keeps receiving. The sender's address is captured by value, so each reply
        // returns to its own client.
        std::thread([res, dnsUDP, q, from, len] {
          std::string a = res->answer(q);
          if (!a.empty()) ::sendto(dnsUDP, a.data(), a.size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }).detach();
      }
    }).detach();
  for (int dnsTCP : dnsTCPs)
    std::thread([res, dnsTCP] {
      for (;;) {
        int c = ::accept4(dnsTCP, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::thread([res, c] { serveDNSTCP(res, c); }).detach();
      }
    }).detach();
  return std::nullopt;
}

}  // namespace fakesb
