/*
 * Supplies the two live ends of a relay test on loopback: an echo server whose coroutines all run
 * on one background thread, and a v2ray child process that sends proxied traffic to a given target
 * port. Both take ports from freeDualPort. The echo server listens by the time its constructor
 * returns. The child needs time to start, so its constructor polls both inbounds and records the
 * outcome in ready_, which a test has to check before using the ports. Each destructor waits for
 * its thread or process to end.
 */
#include "core/relay/v2ray_core.h"

#include <asio.hpp>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/relay/socks_client.h"

extern char** environ;

namespace vesk::core::testing {

using asio::ip::tcp;
using asio::ip::udp;
using asio::use_awaitable;

namespace {

constexpr const char* kV2rayPath = "/usr/bin/v2ray";

// A loopback port free for TCP and UDP at the moment of asking.
uint16_t freeDualPort() {
  // The kernel picks the TCP port, getsockname writes it into a, and the UDP bind then tries that
  // same number; if UDP has it in use, both sockets close and a new port is drawn. Both also close
  // on return, so another process may take the port before the caller binds it.
  for (;;) {
    Fd t(::socket(AF_INET, SOCK_STREAM, 0));
    auto a = loopAddr(0);
    if (::bind(t.v, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
    socklen_t len = sizeof a;
    ::getsockname(t.v, reinterpret_cast<sockaddr*>(&a), &len);
    Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
    if (::bind(u.v, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return ntohs(a.sin_port);
  }
}

}  // namespace

// io comes first so that it is destroyed after the acceptor and socket that refer to it. name and
// delayMs are set before the thread starts and not changed later, so the coroutines read them
// without a lock.
struct EchoTarget::impl {
  asio::io_context io;
  tcp::acceptor tcpL{io};
  udp::socket udpS{io};
  std::string name;
  int delayMs = 0;
  std::thread loop;

  static void spawn(asio::io_context& io, asio::awaitable<void> a) {
    // Dropping the exception ends just the coroutine that threw; a client that resets its
    // connection does not bring down io.run().
    asio::co_spawn(io, std::move(a), [](std::exception_ptr) {});
  }

  asio::awaitable<void> serveConn(std::shared_ptr<tcp::socket> s) {
    std::string hello = name + "\n";
    co_await asio::async_write(*s, asio::buffer(hello), use_awaitable);
    char b[65536];
    for (;;) {
      // With an error code, the client's EOF leaves the loop instead of throwing, so the "-end"
      // line can still be written to a client that closed just its sending side.
      asio::error_code ec;
      size_t n = co_await s->async_read_some(asio::buffer(b), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      // The prefix is tested on each read, not on each message: "slow" arriving as "sl" and "ow"
      // is echoed without a delay.
      if (std::string_view(b, n).starts_with("slow")) {
        asio::steady_timer t(io, std::chrono::milliseconds(delayMs));
        co_await t.async_wait(use_awaitable);
      }
      co_await asio::async_write(*s, asio::buffer(b, n), use_awaitable);
    }
    std::string bye = name + "-end";
    co_await asio::async_write(*s, asio::buffer(bye), use_awaitable);
  }

  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(co_await tcpL.async_accept(use_awaitable));
      spawn(io, serveConn(s));
    }
  }

  // Runs as its own coroutine with its own copies, so udpLoop keeps receiving meanwhile: with a
  // delay of 300 ms, "slow" followed by "x" gets the answer to "x" first.
  asio::awaitable<void> answer(udp::endpoint to, std::string out) {
    asio::steady_timer t(io, std::chrono::milliseconds(delayMs));
    co_await t.async_wait(use_awaitable);
    co_await udpS.async_send_to(asio::buffer(out), to, use_awaitable);
  }

  asio::awaitable<void> udpLoop() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      size_t n = co_await udpS.async_receive_from(asio::buffer(buf), from, use_awaitable);
      std::string payload(buf.data(), n);
      std::string out = name + "|" + payload;
      if (payload.starts_with("slow")) spawn(io, answer(from, out));
      else co_await udpS.async_send_to(asio::buffer(out), from, use_awaitable);
    }
  }
};

EchoTarget::EchoTarget(std::string name, int delayMs) : d_(std::make_unique<impl>()) {
  d_->name = std::move(name);
  d_->delayMs = delayMs;
  for (;;) {
    uint16_t p = freeDualPort();
    asio::error_code ec;
    tcp::acceptor t(d_->io);
    t.open(tcp::v4());
    t.bind({asio::ip::address_v4::loopback(), p}, ec);
    // Someone took the port after freeDualPort released it; t closes here and the search starts
    // again.
    if (ec) continue;
    udp::socket u(d_->io);
    u.open(udp::v4());
    u.bind({asio::ip::address_v4::loopback(), p}, ec);
    if (ec) continue;
    t.listen();
    d_->tcpL = std::move(t);
    d_->udpS = std::move(u);
    port_ = p;
    break;
  }
  // The loops are queued before the thread starts, because io.run() returns at once when it has no
  // work.
  impl::spawn(d_->io, d_->acceptLoop());
  impl::spawn(d_->io, d_->udpLoop());
  d_->loop = std::thread([this] { d_->io.run(); });
}

EchoTarget::~EchoTarget() {
  // stop() makes run() return although coroutines are still waiting; the join must come before d_
  // is freed, since the thread uses it.
  d_->io.stop();
  d_->loop.join();
}

bool V2rayCore::available() { return ::access(kV2rayPath, X_OK) == 0; }

V2rayCore::V2rayCore(const std::string& user, const std::string& pass, uint16_t target, uint16_t dns) {
  socks_ = freeDualPort();
  // The first port is already released, so a second call could return it again.
  do dns_ = freeDualPort();
  while (dns_ == socks_);
  std::string cfg = dir_.file("config.json");
  logPath_ = dir_.file("v2ray.log");
  auto port = [](uint16_t p) { return std::to_string(p); };
  std::ofstream(cfg) << R"({"log":{"loglevel":"warning","access":"none"},
 "policy":{"levels":{"0":{"uplinkOnly":1,"downlinkOnly":1}}},
 "inbounds":[
  {"tag":"socks-in","listen":"127.0.0.1","port":)" << port(socks_) << R"(,"protocol":"socks",
   "settings":{"auth":"password","accounts":[{"user":")" << user << R"(","pass":")" << pass << R"("}],
               "udp":true,"ip":"127.0.0.1"}},
  {"tag":"vesk-dns-in","listen":"127.0.0.1","port":)" << port(dns_) << R"(,"protocol":"dokodemo-door",
   "settings":{"address":"127.0.0.1","port":)" << port(dns) << R"(,"network":"tcp,udp"}}],
 "outbounds":[
  {"tag":"to-target","protocol":"freedom","settings":{"redirect":"127.0.0.1:)" << port(target) << R"("}},
  {"tag":"vesk-dns-out","protocol":"freedom","settings":{}}],
 "routing":{"rules":[{"type":"field","inboundTag":["vesk-dns-in"],"outboundTag":"vesk-dns-out"}]}}
)";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::string a0 = kV2rayPath, a1 = "-config";
  char* argv[] = {a0.data(), a1.data(), cfg.data(), nullptr};
  if (posix_spawn(&pid_, kV2rayPath, &fa, nullptr, argv, environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
  if (pid_ < 0) return;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The probe connections close at once. If the ports do not both answer within 10 seconds, ready_
  // stays false and the child is left for the destructor.
  while (std::chrono::steady_clock::now() < end) {
    if (dialTCP(socks_) && dialTCP(dns_)) {
      ready_ = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

V2rayCore::~V2rayCore() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    bool gone = false;
    // Allows 150 waits of 20 ms, about 3 seconds, before SIGKILL; waitpid also reaps the child.
    for (int i = 0; i < 150 && !gone; ++i) {
      gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!gone) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
  }
}

}  // namespace vesk::core::testing
