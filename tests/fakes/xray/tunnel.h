// The far side of the fake Xray core: a "server" that a core reaches at the
// address of the profile's outbound. The core sends "CONNECT host port\n"; the
// server dials the target from its own address (so the trace endpoint sees the
// server as the exit), answers "OK\n" and then carries bytes both ways. A server
// in Hang mode takes the request and never answers, like a server that lets
// connections in and loses them.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vesk::fakes {

// A connected TCP socket to host:port, bound to `from` when given; -1 on failure.
inline int dialTCP(const std::string& host, int port, const std::string& from = "") {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    bool ok = true;
    if (!from.empty()) {
      addrinfo* src = nullptr;
      addrinfo sh{};
      sh.ai_family = a->ai_family;
      sh.ai_flags = AI_NUMERICHOST;
      ok = ::getaddrinfo(from.c_str(), "0", &sh, &src) == 0 && ::bind(fd, src->ai_addr, src->ai_addrlen) == 0;
      if (src) ::freeaddrinfo(src);
    }
    if (ok && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  return fd;
}

inline bool readFull(int fd, void* buf, size_t n) {
  auto* p = static_cast<char*>(buf);
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

inline bool writeFull(int fd, const void* buf, size_t n) {
  auto* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

inline bool readLine(int fd, std::string& line, size_t max = 512) {
  line.clear();
  char c;
  while (line.size() < max) {
    if (::recv(fd, &c, 1, 0) != 1) return false;
    if (c == '\n') return true;
    line.push_back(c);
  }
  return false;
}

// Copies bytes both ways until either side ends; closes neither.
inline void pump(int a, int b) {
  char buf[16384];
  pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(p, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t r = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (r <= 0 || !writeFull(p[1 - i].fd, buf, size_t(r))) return;
    }
  }
}

class TunnelServer {
 public:
  enum class Mode { Carry, Hang };

  // Listens on addr (a free port); names in requests resolve through `hosts`
  // first, so a test can give the far side names nobody else knows.
  explicit TunnelServer(std::string addr, Mode mode = Mode::Carry, std::map<std::string, std::string> hosts = {})
      : addr_(std::move(addr)), mode_(mode), hosts_(std::move(hosts)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    ::inet_pton(AF_INET, addr_.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TunnelServer() {
    stopping_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    {
      std::lock_guard g(mu_);
      for (int c : open_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    if (fd_ >= 0) ::close(fd_);
  }
  TunnelServer(const TunnelServer&) = delete;
  TunnelServer& operator=(const TunnelServer&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  const std::string& address() const { return addr_; }
  int requests() const { return requests_.load(); }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stopping_ || errno != EINTR) return;
        continue;
      }
      std::lock_guard g(mu_);
      if (stopping_) {
        ::close(c);
        return;
      }
      open_.insert(c);
      handlers_.emplace_back([this, c] {
        serve(c);
        std::lock_guard g(mu_);
        open_.erase(c);
        ::close(c);
      });
    }
  }
  void serve(int c) {
    std::string line;
    if (!readLine(c, line)) return;
    ++requests_;
    char host[256];
    int port = 0;
    if (std::sscanf(line.c_str(), "CONNECT %255s %d", host, &port) != 2) return;
    if (mode_ == Mode::Hang) {
      char b;
      while (::recv(c, &b, 1, 0) > 0) {
      }
      return;
    }
    std::string target = host;
    if (auto it = hosts_.find(target); it != hosts_.end()) target = it->second;
    int up = dialTCP(target, port, addr_);
    if (up < 0) return;
    if (writeFull(c, "OK\n", 3)) pump(c, up);
    ::close(up);
  }

  std::string addr_;
  Mode mode_;
  std::map<std::string, std::string> hosts_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::set<int> open_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace vesk::fakes
