/*
 * Serves SOCKS5, a UDP relay and DNS on loopback ports as coroutines on a single io_context, which
 * one thread runs. The constructor binds the sockets and starts the coroutines before that thread
 * exists, so the port numbers are fixed once it returns. After that the sockets and the two lists
 * belong to the loop thread: the control methods post their work there and block on a promise
 * until it is done, so calling one from the loop thread would deadlock. Only the atomic counters
 * are read across threads.
 */
#include "fakes/core/fake_core.h"

#include <future>
#include <list>
#include <mutex>
#include <vector>

namespace vesk::core::testing {

using asio::ip::tcp;
using asio::ip::udp;
using asio::use_awaitable;

struct FakeCore::impl {
  explicit impl(FakeCore& c)
      : core(c), socks(io, {asio::ip::address_v4::loopback(), 0}), dnsTcp(io), dnsUdp(io), relayUdp(io) {}
  FakeCore& core;
  asio::io_context io;
  tcp::acceptor socks;
  tcp::acceptor dnsTcp;
  udp::socket dnsUdp;
  udp::socket relayUdp;
  // Saved by closeRelayUdp for reopenRelayUdp. It is 0 before the first close, and binding to 0
  // would give an arbitrary port.
  uint16_t relayUdpPort = 0;
  // Weak, so that a listed connection still closes when its coroutine ends. Expired entries stay
  // in the list and dropAll skips them.
  std::list<std::weak_ptr<tcp::socket>> open;
  std::vector<std::pair<udp::endpoint, std::string>> held;

  // The completion handler swallows the exception, so a failed read or write ends just its own
  // coroutine instead of escaping from io.run().
  static void spawn(asio::io_context& io, asio::awaitable<void> a) {
    asio::co_spawn(io, std::move(a), [](std::exception_ptr) {});
  }

  asio::awaitable<void> acceptSocks() {
    for (;;) {
      asio::error_code ec;
      auto s = std::make_shared<tcp::socket>(co_await socks.async_accept(asio::redirect_error(use_awaitable, ec)));
      if (ec == asio::error::operation_aborted || !socks.is_open()) co_return;
      if (ec) {  // out of descriptors for a moment, as a test may arrange
        asio::steady_timer t(io, std::chrono::milliseconds(5));
        co_await t.async_wait(use_awaitable);
        continue;
      }
      core.conns_++;
      core.open_++;
      open.push_back(s);
      spawn(io, serveSocks(s));
    }
  }

  asio::awaitable<void> serveSocks(std::shared_ptr<tcp::socket> s) {
    // Counts the connection as closed on any exit, including an exception from a read and the
    // destruction of a suspended coroutine at shutdown.
    struct Done {
      FakeCore& c;
      ~Done() { c.open_--; }
    } guard{core};
    const auto& o = core.o_;
    uint8_t b[512];
    co_await asio::async_read(*s, asio::buffer(b, 2), use_awaitable);
    co_await asio::async_read(*s, asio::buffer(b + 2, b[1]), use_awaitable);
    // The configured method is sent whatever the client offered. With any value but 2 the
    // coroutine returns, which closes the socket.
    uint8_t sel[2] = {5, o.method};
    co_await asio::async_write(*s, asio::buffer(sel), use_awaitable);
    if (o.method != 2) co_return;
    co_await asio::async_read(*s, asio::buffer(b, 2), use_awaitable);
    std::string user(b[1], '\0');
    co_await asio::async_read(*s, asio::buffer(user), use_awaitable);
    co_await asio::async_read(*s, asio::buffer(b, 1), use_awaitable);
    std::string pass(b[0], '\0');
    co_await asio::async_read(*s, asio::buffer(pass), use_awaitable);
    bool good = user == o.user && pass == o.pass;
    uint8_t st[2] = {1, static_cast<uint8_t>(good ? 0 : 1)};
    co_await asio::async_write(*s, asio::buffer(st), use_awaitable);
    if (!good) co_return;
    core.authOK_++;
    co_await asio::async_read(*s, asio::buffer(b, 4), use_awaitable);
    // Bytes left after the four-byte request head: address plus two port bytes, so 4+2 for IPv4
    // and 16+2 for IPv6. A domain name has a length byte first: a length of 11 leaves 13. The
    // destination is read but not used.
    size_t rest = b[3] == 1 ? 6 : b[3] == 4 ? 18 : 0;
    if (b[3] == 3) {
      co_await asio::async_read(*s, asio::buffer(b + 4, 1), use_awaitable);
      rest = b[4] + 2;
    }
    co_await asio::async_read(*s, asio::buffer(b + 8, rest), use_awaitable);
    if (b[1] == 3) {
      core.assocs_++;
      // Throws while the relay socket is closed, so such a request is counted as an association
      // but ends without a reply.
      uint16_t port = relayUdp.local_endpoint().port();
      uint32_t a = o.relayAddress;
      uint8_t rep[10] = {5, 0, 0, 1, uint8_t(a >> 24), uint8_t(a >> 16), uint8_t(a >> 8), uint8_t(a),
                         uint8_t(port >> 8), uint8_t(port)};
      co_await asio::async_write(*s, asio::buffer(rep), use_awaitable);
      // The association's TCP connection is held until a read fails, which throws and ends the
      // coroutine.
      for (;;) co_await s->async_read_some(asio::buffer(b), use_awaitable);
    }
    if (o.connectSilent) {
      asio::error_code ec;
      while (!ec) co_await s->async_read_some(asio::buffer(b), asio::redirect_error(use_awaitable, ec));
      // Returning here would release the last reference to the socket and close it, so the
      // coroutine sleeps on.
      asio::steady_timer forever(io, std::chrono::hours(24));
      co_await forever.async_wait(asio::redirect_error(use_awaitable, ec));
      co_return;
    }
    uint8_t rep[10] = {5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    co_await asio::async_write(*s, asio::buffer(rep), use_awaitable);
    if (o.connectHolds) {
      for (;;) co_await s->async_read_some(asio::buffer(b), use_awaitable);
    }
    std::string hello = o.name + "\n";
    co_await asio::async_write(*s, asio::buffer(hello), use_awaitable);
    // Echo until the client ends its side, then say goodbye: a relay that drops the
    // core's side on the client's half-close loses the goodbye.
    for (;;) {
      // The client's half-close arrives as an error code; as an exception it would skip the
      // goodbye.
      asio::error_code ec;
      size_t n = co_await s->async_read_some(asio::buffer(b), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
      co_await asio::async_write(*s, asio::buffer(b, n), use_awaitable);
    }
    std::string bye = o.name + "-end";
    co_await asio::async_write(*s, asio::buffer(bye), use_awaitable);
  }

  asio::awaitable<void> serveRelayUdp() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      // Closing the relay socket makes this throw and ends the loop, which is why reopenRelayUdp
      // spawns a new one.
      size_t n = co_await relayUdp.async_receive_from(asio::buffer(buf), from, use_awaitable);
      if (n < 10) continue;
      // Same SOCKS5 UDP header, the payload tagged with the core's name.
      std::string out(buf.data(), 10);
      out += core.o_.name + "|";
      out.append(buf.data() + 10, n - 10);
      // The wait is inside the receive loop, so datagrams arriving meanwhile queue behind it and
      // their delays add up.
      if (core.o_.udpDelayMs) {
        asio::steady_timer t(io, std::chrono::milliseconds(core.o_.udpDelayMs));
        co_await t.async_wait(use_awaitable);
      }
      co_await relayUdp.async_send_to(asio::buffer(out), from, use_awaitable);
    }
  }

  // Turns a query of at least three bytes into its answer by setting the response bit and
  // appending the name. With dnsWrongId the first identifier byte changes, for example 0x12 to
  // 0x47.
  std::string answer(std::string q) {
    if (core.o_.dnsWrongId) q[0] = static_cast<char>(q[0] ^ 0x55);
    q[2] = static_cast<char>(q[2] | 0x80);
    return q + core.o_.name;
  }

  asio::awaitable<void> serveDnsUdp() {
    std::vector<char> buf(65536);
    for (;;) {
      udp::endpoint from;
      size_t n = co_await dnsUdp.async_receive_from(asio::buffer(buf), from, use_awaitable);
      core.dnsQueries_++;
      std::string q(buf.data(), n);
      if (!core.o_.dnsAnswers) {
        held.emplace_back(from, q);
        continue;
      }
      if (core.o_.dnsSlowMs && q.substr(12, 4) == "slow") {
        // A separate coroutine does the waiting, so later queries can overtake a slow one. The
        // values are passed as parameters because the coroutine outlives the lambda object.
        spawn(io, [](impl* d, udp::endpoint to, std::string a) -> asio::awaitable<void> {
          asio::steady_timer t(d->io, std::chrono::milliseconds(d->core.o_.dnsSlowMs));
          co_await t.async_wait(use_awaitable);
          co_await d->dnsUdp.async_send_to(asio::buffer(a), to, use_awaitable);
        }(this, from, answer(q)));
        continue;
      }
      co_await dnsUdp.async_send_to(asio::buffer(answer(q)), from, use_awaitable);
    }
  }

  asio::awaitable<void> serveDnsTcp() {
    for (;;) {
      auto s = std::make_shared<tcp::socket>(co_await dnsTcp.async_accept(use_awaitable));
      // After the name tag this echoes raw bytes, without DNS framing. These sockets are not in
      // the open list, so dropAll leaves them alone.
      spawn(io, [](std::shared_ptr<tcp::socket> s, std::string name) -> asio::awaitable<void> {
        char b[4096];
        std::string tag = name + ":";
        co_await asio::async_write(*s, asio::buffer(tag), use_awaitable);
        for (;;) {
          size_t n = co_await s->async_read_some(asio::buffer(b), use_awaitable);
          co_await asio::async_write(*s, asio::buffer(b, n), use_awaitable);
        }
      }(s, core.o_.name));
    }
  }
};

FakeCore::FakeCore(FakeCoreOptions o) : o_(std::move(o)), d_(std::make_unique<impl>(*this)) {
  d_->socks.listen(asio::socket_base::max_listen_connections);
  socksPort_ = d_->socks.local_endpoint().port();
  // One port number for DNS over TCP and UDP, like the core's DNS inbound.
  for (;;) {
    asio::error_code ec;
    tcp::acceptor t(d_->io, {asio::ip::address_v4::loopback(), 0});
    udp::socket u(d_->io);
    u.open(udp::v4());
    // The TCP port was chosen by the system and may be taken for UDP; then both sockets are
    // discarded and another port is tried.
    u.bind({asio::ip::address_v4::loopback(), t.local_endpoint().port()}, ec);
    if (ec) continue;
    t.listen();
    d_->dnsTcp = std::move(t);
    d_->dnsUdp = std::move(u);
    break;
  }
  dnsPort_ = d_->dnsTcp.local_endpoint().port();
  d_->relayUdp.open(udp::v4());
  d_->relayUdp.bind({asio::ip::address_v4::loopback(), 0});
  impl::spawn(d_->io, d_->acceptSocks());
  impl::spawn(d_->io, d_->serveRelayUdp());
  impl::spawn(d_->io, d_->serveDnsUdp());
  impl::spawn(d_->io, d_->serveDnsTcp());
  loop_ = std::thread([this] { d_->io.run(); });
}

FakeCore::~FakeCore() {
  // Stopping abandons pending work, and the join ensures that no coroutine is running when the
  // state is destroyed.
  d_->io.stop();
  loop_.join();
  d_.reset();  // its coroutines still refer to the counters
}

// Held queries go through answer() like direct ones, and send errors are ignored. While dnsAnswers
// is false, later queries are held again.
void FakeCore::releaseDNS() {
  std::promise<void> done;
  asio::post(d_->io, [this, &done] {
    for (auto& [from, q] : d_->held) {
      asio::error_code ec;
      d_->dnsUdp.send_to(asio::buffer(d_->answer(q)), from, 0, ec);
    }
    d_->held.clear();
    done.set_value();
  });
  done.get_future().wait();
}

void FakeCore::closeRelayUdp() {
  std::promise<void> done;
  asio::post(d_->io, [this, &done] {
    asio::error_code ec;
    // Read before the close, because a closed socket has no local endpoint.
    d_->relayUdpPort = d_->relayUdp.local_endpoint(ec).port();
    d_->relayUdp.close(ec);
    done.set_value();
  });
  done.get_future().wait();
}

void FakeCore::reopenRelayUdp() {
  std::promise<void> done;
  asio::post(d_->io, [this, &done] {
    d_->relayUdp = udp::socket(d_->io);
    d_->relayUdp.open(udp::v4());
    d_->relayUdp.bind({asio::ip::address_v4::loopback(), d_->relayUdpPort});
    impl::spawn(d_->io, d_->serveRelayUdp());
    done.set_value();
  });
  done.get_future().wait();
}

// Closing only makes pending reads fail; openConnections() falls later, as the coroutines unwind.
// A connectSilent connection stays counted because its coroutine goes on to its long timer.
void FakeCore::dropAll() {
  std::promise<void> done;
  asio::post(d_->io, [this, &done] {
    for (auto& w : d_->open)
      if (auto s = w.lock()) {
        asio::error_code ec;
        s->close(ec);
      }
    done.set_value();
  });
  done.get_future().wait();
}

}  // namespace vesk::core::testing
