// vesk-relay-idle-mem: resident memory of the relay per idle relayed connection.
//
//   vesk-relay-idle-mem [-conns 4096] [-relay PATH-TO-vesk-relay-bench] [-churn N] [-dgrams N]
//
// Starts the relay program as a child in front of a minimal SOCKS5 core of its
// own (password accepted, CONNECT answered, then silent), opens the given number
// of connections through the relay (greeting, authentication, CONNECT and one
// small exchange each), leaves them idle, and reports the growth of the child's
// VmRSS divided by the number of connections.
//
// With -churn N it then opens, uses once and closes N more connections from 8
// threads and reports the relay's own CPU time (user + system) per connection:
// a steadier figure than a shared machine's throughput, for comparing changes.
//
// With -dgrams N it then makes N round trips of 64-byte datagrams, 16 in flight,
// through a UDP association and then through the relay's DNS port, against the
// core's UDP echo, and reports the relay's CPU time per round trip for each.
#include <asio.hpp>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using asio::ip::tcp;

// The smallest core the relay can stand in front of: accepts any account,
// answers CONNECT, echoes what it gets.
class MiniCore {
 public:
  MiniCore() : acc_(io_, {asio::ip::address_v4::loopback(), 0}), echo_(io_, {asio::ip::address_v4::loopback(), 0}) {
    acc_.listen(asio::socket_base::max_listen_connections);
    accept();
    echo();
    loop_ = std::thread([this] { io_.run(); });
  }
  ~MiniCore() {
    io_.stop();
    loop_.join();
  }
  uint16_t port() const { return acc_.local_endpoint().port(); }
  // Sends every datagram back: the association's relay address and the DNS port.
  uint16_t echoPort() const { return echo_.local_endpoint().port(); }

 private:
  struct Conn : std::enable_shared_from_this<Conn> {
    explicit Conn(asio::io_context& io) : s(io) {}
    tcp::socket s;
    unsigned char b[600];
  };
  void accept() {
    auto c = std::make_shared<Conn>(io_);
    acc_.async_accept(c->s, [this, c](asio::error_code ec) {
      if (ec) return;
      serve(c);
      accept();
    });
  }
  void echo() {
    echo_.async_receive_from(asio::buffer(dgram_), from_, [this](asio::error_code ec, size_t n) {
      if (ec) return;
      echo_.send_to(asio::buffer(dgram_, n), from_, 0, ec);
      echo();
    });
  }
  void serve(std::shared_ptr<Conn> c) {
    asio::co_spawn(
        io_,
        [c, udpPort = echoPort()]() -> asio::awaitable<void> {
          auto t = asio::use_awaitable;
          co_await asio::async_read(c->s, asio::buffer(c->b, 3), t);
          static const unsigned char sel[2] = {5, 2};
          co_await asio::async_write(c->s, asio::buffer(sel), t);
          co_await asio::async_read(c->s, asio::buffer(c->b, 2), t);
          size_t ulen = c->b[1];
          co_await asio::async_read(c->s, asio::buffer(c->b, ulen + 1), t);  // user, password length
          co_await asio::async_read(c->s, asio::buffer(c->b, c->b[ulen]), t);
          static const unsigned char ok[2] = {1, 0};
          co_await asio::async_write(c->s, asio::buffer(ok), t);
          co_await asio::async_read(c->s, asio::buffer(c->b, 10), t);
          unsigned char rep[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
          if (c->b[1] == 3) {  // UDP ASSOCIATE: the echo is the relay address
            rep[8] = static_cast<unsigned char>(udpPort >> 8);
            rep[9] = static_cast<unsigned char>(udpPort & 0xff);
          }
          co_await asio::async_write(c->s, asio::buffer(rep), t);
          for (;;) {
            size_t n = co_await c->s.async_read_some(asio::buffer(c->b), t);
            co_await asio::async_write(c->s, asio::buffer(c->b, n), t);
          }
        },
        [](std::exception_ptr) {});
  }
  asio::io_context io_{1};
  tcp::acceptor acc_;
  asio::ip::udp::socket echo_;
  asio::ip::udp::endpoint from_;
  char dgram_[65536];
  std::thread loop_;
};

long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int dial(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool exact(int s, const void* out, size_t outLen, size_t inLen) {
  if (::send(s, out, outLen, MSG_NOSIGNAL) != ssize_t(outLen)) return false;
  char buf[64];
  size_t got = 0;
  while (got < inLen) {
    ssize_t n = ::recv(s, buf + got, inLen - got, 0);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

// One relayed connection, negotiated and used once, then left idle.
int openRelayed(uint16_t port) {
  int s = dial(port);
  if (s < 0) return -1;
  const unsigned char greet[3] = {5, 1, 2};
  const unsigned char auth[] = {1, 4, 'b', 'e', 'n', 'c', 4, 'p', 'a', 's', 's'};
  const unsigned char req[10] = {5, 1, 0, 1, 127, 0, 0, 1, 0, 80};
  const char ping[32] = "idle connection says hello.....";
  if (!exact(s, greet, 3, 2) || !exact(s, auth, sizeof auth, 2) || !exact(s, req, 10, 10) ||
      !exact(s, ping, sizeof ping, sizeof ping)) {
    ::close(s);
    return -1;
  }
  return s;
}

// The process's CPU time so far, in microseconds.
double cpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) * 1e6 / double(sysconf(_SC_CLK_TCK));
}

bool waitListening(uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    int s = dial(port);
    if (s >= 0) {
      ::close(s);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Round trips of one datagram through `port`, `window` of them in flight. A
// datagram that has not come back within a second counts as lost.
struct RoundTrips {
  int done = 0;
  int lost = 0;
  double secs = 0;
};

RoundTrips pingPong(int s, uint16_t port, const std::string& dgram, int count, int window) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  RoundTrips r;
  int sent = 0;
  auto fill = [&] {
    while (sent < count && sent - r.done - r.lost < window) {
      if (::sendto(s, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) break;
      ++sent;
    }
  };
  auto t0 = std::chrono::steady_clock::now();
  fill();
  char buf[2048];
  while (r.done + r.lost < count) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 1000) != 1) {
      r.lost = sent - r.done;
      if (sent >= count) break;
      fill();
      continue;
    }
    if (::recv(s, buf, sizeof buf, 0) > 0) ++r.done;
    fill();
  }
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return r;
}

int udpSocket() {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// A UDP association through the relay: its control connection and the relay's
// datagram port, or -1 for the control connection.
std::pair<int, uint16_t> associate(uint16_t relayPort) {
  int s = dial(relayPort);
  if (s < 0) return {-1, 0};
  const unsigned char greet[3] = {5, 1, 2};
  const unsigned char auth[] = {1, 4, 'b', 'e', 'n', 'c', 4, 'p', 'a', 's', 's'};
  const unsigned char req[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
  unsigned char rep[10];
  if (!exact(s, greet, 3, 2) || !exact(s, auth, sizeof auth, 2) || ::send(s, req, 10, MSG_NOSIGNAL) != 10 ||
      ::recv(s, rep, 10, MSG_WAITALL) != 10 || rep[1] != 0) {
    ::close(s);
    return {-1, 0};
  }
  return {s, uint16_t(rep[8] << 8 | rep[9])};
}

}  // namespace

int main(int argc, char** argv) {
  int conns = 4096;
  int churn = 0;
  int dgrams = 0;
  std::string relayPath;
  {
    std::string self = argv[0];
    auto slash = self.rfind('/');
    relayPath = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/vesk-relay-bench";
  }
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "-conns")) conns = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "-relay")) relayPath = argv[i + 1];
    else if (!std::strcmp(argv[i], "-churn")) churn = std::atoi(argv[i + 1]);
    else if (!std::strcmp(argv[i], "-dgrams")) dgrams = std::atoi(argv[i + 1]);
  }
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  l.rlim_cur = l.rlim_max;
  setrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < rlim_t(2 * conns + 64)) {
    std::fprintf(stderr, "need %d descriptors, the limit is %llu\n", 2 * conns + 64, (unsigned long long)l.rlim_cur);
    return 1;
  }

  MiniCore core;
  uint16_t relayPort = 0, relayDNSPort = 0;
  {
    asio::io_context io;  // free ports for the relay to listen on
    tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
    tcp::acceptor b(io, {asio::ip::address_v4::loopback(), 0});
    relayPort = a.local_endpoint().port();
    relayDNSPort = b.local_endpoint().port();
  }
  std::string listen = "127.0.0.1:" + std::to_string(relayPort);
  std::string dnsListen = "127.0.0.1:" + std::to_string(relayDNSPort);
  std::string socks = std::to_string(core.port());
  std::string dns = std::to_string(core.echoPort());
  std::vector<std::string> args = {relayPath, "-listen", listen, "-dns-listen", dnsListen, "-socks", socks, "-dns", dns};
  std::vector<char*> argvChild;
  for (auto& a : args) argvChild.push_back(a.data());
  argvChild.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, relayPath.c_str(), nullptr, nullptr, argvChild.data(), environ) != 0) {
    std::fprintf(stderr, "cannot start %s\n", relayPath.c_str());
    return 1;
  }
  int status = 0;
  auto stop = [&] {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, &status, 0);
  };
  if (!waitListening(relayPort)) {
    std::fprintf(stderr, "relay did not listen on %u\n", relayPort);
    stop();
    return 1;
  }
  // Warm-up: the first connections bring the loop's allocations to their
  // working size; they are not what an extra idle connection costs.
  std::vector<int> fds;
  for (int i = 0; i < 64; ++i) fds.push_back(openRelayed(relayPort));
  for (int f : fds) ::close(f);
  fds.clear();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = rssKiB(pid);

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < conns; ++i) {
    int f = openRelayed(relayPort);
    if (f < 0) {
      std::fprintf(stderr, "connection %d failed\n", i);
      stop();
      return 1;
    }
    fds.push_back(f);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = rssKiB(pid);
  double perConn = double(after - before) * 1024.0 / conns;
  std::printf("mode=idle-mem conns=%d relay_rss_before_kib=%ld relay_rss_after_kib=%ld per_conn_bytes=%.0f "
              "per_conn_kib=%.2f open_secs=%.2f target_kib=16 ok=%d\n",
              conns, before, after, perConn, perConn / 1024.0, secs, perConn < 16 * 1024 ? 1 : 0);
  std::fflush(stdout);
  for (int f : fds) ::close(f);
  fds.clear();
  if (churn > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    constexpr int threads = 8;
    std::atomic<int> next{0}, failed{0};
    double cpu0 = cpuMicros(pid);
    auto c0 = std::chrono::steady_clock::now();
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        while (next.fetch_add(1) < churn) {
          int f = openRelayed(relayPort);
          if (f < 0) failed.fetch_add(1);
          else ::close(f);
        }
      });
    for (auto& t : ts) t.join();
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - c0).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the closes reach the relay
    double cpu = cpuMicros(pid) - cpu0;
    std::printf("mode=churn conns=%d threads=%d failed=%d conn_per_sec=%.0f relay_cpu_us_per_conn=%.1f ok=%d\n", churn,
                threads, failed.load(), churn / wall, cpu / churn, failed.load() == 0 ? 1 : 0);
    std::fflush(stdout);
  }
  if (dgrams > 0) {
    constexpr int window = 16;
    auto report = [&](const char* mode, int s, uint16_t port, const std::string& d) {
      pingPong(s, port, d, 64, window);  // warm-up
      double cpu0 = cpuMicros(pid);
      auto r = pingPong(s, port, d, dgrams, window);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      double cpu = cpuMicros(pid) - cpu0;
      std::printf("mode=%s round_trips=%d window=%d lost=%d rt_per_sec=%.0f relay_cpu_us_per_rt=%.2f ok=%d\n", mode,
                  r.done, window, r.lost, r.done / r.secs, cpu / std::max(r.done, 1), r.lost == 0 ? 1 : 0);
      std::fflush(stdout);
    };
    auto [ctl, udpPort] = associate(relayPort);
    if (ctl < 0) {
      std::fprintf(stderr, "UDP ASSOCIATE through the relay failed\n");
      stop();
      return 1;
    }
    int u = udpSocket();
    std::string d = {0, 0, 0, 1, 127, 0, 0, 1, 0, 53};
    d.resize(64, 'u');
    report("udp-assoc", u, udpPort, d);
    ::close(u);
    ::close(ctl);
    u = udpSocket();
    std::string q = {0x12, 0x34, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
    q.resize(64, 'q');
    report("dns-udp", u, relayDNSPort, q);
    ::close(u);
  }
  stop();
  return 0;
}
