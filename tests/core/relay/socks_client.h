// Blocking loopback client pieces for the relay's tests: every read has a time
// limit, so a relay that hangs fails a test instead of stalling it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vesk::core::testing {

// An owned descriptor.
struct Fd {
  int v = -1;
  Fd() = default;
  explicit Fd(int x) : v(x) {}
  Fd(Fd&& o) noexcept : v(o.v) { o.v = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      v = o.v;
      o.v = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  void reset() {
    if (v >= 0) ::close(v);
    v = -1;
  }
  explicit operator bool() const { return v >= 0; }
};

inline sockaddr_in loopAddr(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// rcvbuf > 0 caps the receive buffer before the handshake, so that a client
// that stops reading pushes back on its sender at once.
inline Fd dialTCP(uint16_t port, int rcvbuf = 0) {
  Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (rcvbuf > 0) ::setsockopt(s.v, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  auto a = loopAddr(port);
  if (::connect(s.v, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  int one = 1;
  ::setsockopt(s.v, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return s;
}

inline Fd udpSocket() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  auto a = loopAddr(0);
  ::bind(s.v, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

inline bool sendAll(int s, const std::string& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

inline bool readable(int s, std::chrono::milliseconds limit) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, int(limit.count())) == 1;
}

// Exactly n bytes, or what arrived before EOF, an error or the time limit.
inline std::string readN(int s, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + limit;
  while (out.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(s, left)) break;
    ssize_t got = ::recv(s, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, size_t(got));
  }
  return out;
}

// Everything until the peer ends the stream; nullopt when it has not ended
// within the limit.
inline std::optional<std::string> readToEnd(int s, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  std::string out;
  char buf[65536];
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(s, left)) return std::nullopt;
    ssize_t got = ::recv(s, buf, sizeof buf, 0);
    if (got == 0 || (got < 0 && errno == ECONNRESET)) return out;
    if (got < 0) return std::nullopt;
    out.append(buf, size_t(got));
  }
}

// RFC 1928 greeting with username/password offered, RFC 1929 sub-negotiation.
inline std::string greeting() { return std::string{5, 1, 2}; }
inline std::string authBlock(const std::string& user, const std::string& pass) {
  std::string a{1, char(user.size())};
  a += user;
  a.push_back(char(pass.size()));
  a += pass;
  return a;
}
inline std::string connectIPv4(uint32_t ip, uint16_t port) {
  return std::string{5, 1, 0, 1, char(ip >> 24), char(ip >> 16), char(ip >> 8), char(ip), char(port >> 8),
                     char(port & 0xff)};
}

// Greeting, authentication and one request; the request's reply (10 bytes for
// an IPv4 reply) or what arrived instead.
inline std::string socksRequest(int s, const std::string& user, const std::string& pass, const std::string& req) {
  if (!sendAll(s, greeting())) return "";
  std::string r = readN(s, 2);
  if (r != std::string{5, 2}) return r;
  if (!sendAll(s, authBlock(user, pass))) return "";
  r = readN(s, 2);
  if (r != std::string{1, 0}) return r;
  if (!sendAll(s, req)) return "";
  return readN(s, 10);
}

inline std::string dgramHeader(uint32_t ip, uint16_t port, uint8_t frag = 0) {
  return std::string{0, 0, char(frag), 1, char(ip >> 24), char(ip >> 16), char(ip >> 8), char(ip), char(port >> 8),
                     char(port & 0xff)};
}

inline bool sendTo(int s, uint16_t port, const std::string& d) {
  auto a = loopAddr(port);
  return ::sendto(s, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a) == ssize_t(d.size());
}

// One datagram, or nullopt when none arrives in time.
inline std::optional<std::string> recvDgram(int s, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  if (!readable(s, limit)) return std::nullopt;
  char buf[65536];
  ssize_t n = ::recv(s, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, size_t(n));
}

// Descriptors open in this process (the listing's own descriptor not counted).
inline int openFds() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

}  // namespace vesk::core::testing
