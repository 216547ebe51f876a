// UDP associations and DNS datagrams. Both survive a switch: an association keeps
// its client side and rebuilds its upstream half at the new core on the next
// datagram; each DNS query goes to the core that is current when it arrives.
#include <asio/co_spawn.hpp>
#include <asio/read.hpp>

#include <cstring>
#include <optional>

#include "core/relay/relay_internal.h"

namespace vesk::core {

using relaydetail::assocBackend;
using relaydetail::association;
using relaydetail::shutSocket;
using relaydetail::SlotGuard;
using relaydetail::TaskGuard;
using relaydetail::tcp;
using relaydetail::udp;
using relaydetail::withEc;

namespace {
using relaydetail::DatagramBatch;
// Batches read per wake-up before other work gets its turn.
constexpr int kDrainRounds = 4;
constexpr auto kAssocLimit = std::chrono::seconds(1);
constexpr auto kDnsLimitTime = std::chrono::seconds(8);

udp::endpoint senderOf(const DatagramBatch::Item& it) {
  udp::endpoint ep;
  if (it.addrLen > ep.capacity()) return ep;
  std::memcpy(ep.data(), &it.addr, it.addrLen);
  ep.resize(it.addrLen);
  return ep;
}

void addressTo(DatagramBatch::Item& it, const udp::endpoint& to) {
  std::memcpy(&it.addr, to.data(), to.size());
  it.addrLen = static_cast<socklen_t>(to.size());
}

bool wouldBlock(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
}  // namespace

namespace relaydetail {

// The upstream half of one association: the SOCKS5 connection that holds it open
// at the core and the UDP socket connected to the address the core named.
struct assocBackend : std::enable_shared_from_this<assocBackend> {
  assocBackend(localRelay& r, uint64_t g)
      : relay(r), control(*r.io_), udp(*r.io_), timer(*r.io_), generation(g), task(r.tasks_) {}
  ~assocBackend() { close(); }

  bool alive() const { return !done; }
  void close() {
    relay.remove(&control);
    relay.remove(&udp);
    asio::error_code ec;
    control.close(ec);
    udp.close(ec);
  }
  void arm(std::chrono::milliseconds d) {
    uint32_t seq = ++timerSeq;
    timer.expires_after(d);
    timer.async_wait([weak = weak_from_this(), seq](const asio::error_code& ec) {
      auto self = weak.lock();
      if (!ec && self && seq == self->timerSeq) self->close();
    });
  }
  void disarm() {
    ++timerSeq;
    timer.cancel();
  }
  // Whatever the core sends on the control connection means nothing to us; its
  // end means the association at the core is gone.
  void discard() {
    control.async_read_some(asio::buffer(sink), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (!ec) return self->discard();
      self->close();
      self->done = true;
    });
  }

  localRelay& relay;
  tcp::socket control;
  asio::ip::udp::socket udp;
  asio::steady_timer timer;
  uint32_t timerSeq = 0;
  uint64_t generation;
  bool done = false;
  TaskGuard task;
  char sink[64];
};

struct association : std::enable_shared_from_this<association> {
  association(localRelay& r, std::shared_ptr<Stream> c)
      : relay(r), conn(std::move(c)), clientUdp(*r.io_), task(r.tasks_) {}
  ~association() {
    relay.remove(&clientUdp);
    asio::error_code ec;
    clientUdp.close(ec);
  }

  void discardClient() {
    conn->client.async_read_some(asio::buffer(sink), [self = shared_from_this()](const asio::error_code& ec, size_t) {
      if (!ec) return self->discardClient();
      asio::error_code ignore;
      self->clientUdp.close(ignore);
    });
  }

  // Replies of one backend go to the peer only while that backend's generation
  // is the relay's; a late reply of an old core is dropped.
  void replies(std::shared_ptr<assocBackend> b) {
    b->udp.async_wait(udp::socket::wait_read, [self = shared_from_this(), b](const asio::error_code& ec) {
      if (ec) return;
      auto& batch = *self->relay.dgram_;
      for (int round = 0; round < kDrainRounds; ++round) {
        int n = batch.receive(b->udp.native_handle(), false);
        if (n < 0) {
          // The core refused a datagram. Whichever side reads the error first
          // consumes it: here, the sends would go on into a backend whose
          // replies nobody reads any more. Ending it, as a failed send does,
          // lets the next datagram bind a fresh association.
          b->close();
          b->done = true;
          return;
        }
        for (int i = 0; i < n; ++i) addressTo(batch[i], *self->peer);
        self->relay.sendIfCurrent(b->generation, [&] {
          if (self->clientUdp.is_open()) batch.send(self->clientUdp.native_handle(), n, true);
        });
        if (n < DatagramBatch::kCapacity) break;
      }
      self->replies(b);
    });
  }

  localRelay& relay;
  std::shared_ptr<Stream> conn;
  udp::socket clientUdp;
  std::string greeting;
  std::string auth;
  std::optional<udp::endpoint> peer;
  std::shared_ptr<assocBackend> cur;
  TaskGuard task;
  char sink[64];
};

}  // namespace relaydetail

asio::awaitable<Result<std::shared_ptr<assocBackend>>> localRelay::bindAssociation(
    std::shared_ptr<relaydetail::Stream> given, uint64_t g, std::string greeting, std::string auth) {
  RelaySnapshot snap = snapshot();
  if (snap.closed || snap.generation != g) co_return fail(socksError(kErrSuperseded));
  auto b = std::make_shared<assocBackend>(*this, g);
  asio::error_code ec;
  if (given) {
    // The client's own negotiation already authenticated this connection.
    remove(&given->core);
    b->control = std::move(given->core);
    if (!registerConn(&b->control, shutSocket<tcp::socket>, g)) co_return fail(socksError(kErrSuperseded));
  } else {
    if (!registerConn(&b->control, shutSocket<tcp::socket>, g)) co_return fail(socksError(kErrSuperseded));
    b->arm(kAssocLimit);
    co_await b->control.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), snap.backend.socks), withEc(ec));
    if (ec) co_return fail(relaydetail::fromAsio(ec));
    b->control.set_option(tcp::no_delay(true), ec);
    char two[2];
    if (auto st = co_await writePacket(b->control, greeting); !st) co_return fail(st.error());
    co_await asio::async_read(b->control, asio::buffer(two, 2), withEc(ec));
    if (ec) co_return fail(relaydetail::fromAsio(ec));
    if (two[0] != 5 || two[1] != 2) co_return fail(socksError(kErrAuthUnavailable));
    if (auto st = co_await writePacket(b->control, auth); !st) co_return fail(st.error());
    co_await asio::async_read(b->control, asio::buffer(two, 2), withEc(ec));
    if (ec) co_return fail(relaydetail::fromAsio(ec));
    if (two[0] != 1 || two[1] != 0) co_return fail(socksError(kErrAssocAuthFailed));
  }
  b->arm(kAssocLimit);
  if (auto st = co_await writePacket(b->control, std::string_view(kUdpAssociateRequest, 10)); !st)
    co_return fail(st.error());
  auto reply = co_await socksHeader(b->control);
  if (!reply) co_return fail(reply.error());
  auto addr = checkAssociateReply(*reply);
  if (!addr) co_return fail(addr.error());
  udp::endpoint to(asio::ip::address_v4(addr->ipv4), addr->port);
  b->udp.open(udp::v4(), ec);
  if (!ec) b->udp.connect(to, ec);
  if (!ec) b->udp.non_blocking(true, ec);
  if (ec) co_return fail(relaydetail::fromAsio(ec));
  if (!registerConn(&b->udp, shutSocket<udp::socket>, g)) co_return fail(socksError(kErrSuperseded));
  b->disarm();
  if (!b->control.is_open()) co_return fail(Error::timeout("UDP association setup timed out"));
  b->discard();
  co_return b;
}

asio::awaitable<void> localRelay::forwardAssociation(std::shared_ptr<relaydetail::Stream> conn, uint64_t g,
                                                     std::shared_ptr<relaydetail::SocksNegotiation> neg) {
  auto a = std::make_shared<association>(*this, conn);
  a->greeting = std::move(neg->greeting);
  a->auth = std::move(neg->auth);
  neg.reset();
  asio::error_code ec;
  a->clientUdp.open(udp::v4(), ec);
  if (!ec) a->clientUdp.bind(udp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) a->clientUdp.non_blocking(true, ec);
  if (ec) co_return;
  uint16_t port = a->clientUdp.local_endpoint(ec).port();
  if (!persistent(&conn->client, shutSocket<tcp::socket>, g) ||
      !persistent(&a->clientUdp, shutSocket<udp::socket>, g))
    co_return;
  auto first = co_await bindAssociation(conn, g, a->greeting, a->auth);
  if (!first) co_return;
  a->cur = std::move(*first);
  if (!(co_await writePacket(conn->client, udpAssociateReply(port)))) co_return;
  a->discardClient();

  auto& batch = *dgram_;
  std::vector<std::string> held;  // datagrams kept across a rebind
  for (bool open = true; open;) {
    co_await a->clientUdp.async_wait(udp::socket::wait_read, withEc(ec));
    if (ec) break;
    for (int round = 0; round < kDrainRounds; ++round) {
      int n = batch.receive(a->clientUdp.native_handle(), true);
      if (n <= 0) {
        open = n == 0;
        break;
      }
      int keep = 0;
      for (int i = 0; i < n; ++i) {
        auto& it = batch[i];
        udp::endpoint sender = senderOf(it);
        if (!sender.address().is_loopback() || !socksDatagramAcceptable(std::string_view(it.data, it.len))) continue;
        if (!a->peer) {
          a->peer = sender;
          if (a->cur) a->replies(a->cur);
        } else if (sender != *a->peer) {
          continue;
        }
        batch.swap(keep++, i);
      }
      RelaySnapshot snap = snapshot();
      if (snap.closed) {
        open = false;
        break;
      }
      if (keep > 0 && (!a->cur || !a->cur->alive() || a->cur->generation != snap.generation)) {
        // The batch's space is the loop's, and the rebind waits.
        held.clear();
        for (int i = 0; i < keep; ++i) held.emplace_back(batch[i].data, batch[i].len);
        if (a->cur) a->cur->close();
        a->cur.reset();
        auto nb = co_await bindAssociation(nullptr, snap.generation, a->greeting, a->auth);
        if (!a->clientUdp.is_open()) {
          open = false;
          break;
        }
        if (!nb) break;  // these datagrams are lost; the next ones try again
        a->cur = std::move(*nb);
        a->replies(a->cur);
        for (int i = 0; i < keep; ++i) {
          std::memcpy(batch[i].data, held[i].data(), held[i].size());
          batch[i].len = held[i].size();
        }
      }
      // Sent under the relay's lock: after a switch that lands between the check
      // above and here, these datagrams are dropped rather than reach the old core.
      bool failed = false;
      if (keep > 0) {
        sendIfCurrent(a->cur->generation, [&] {
          failed = batch.send(a->cur->udp.native_handle(), keep, false) < keep && !wouldBlock(errno);
        });
      }
      if (failed) {
        a->cur->close();
        a->cur.reset();
      }
      if (n < DatagramBatch::kCapacity) break;
    }
  }
  asio::error_code ignore;
  conn->client.close(ignore);
  if (a->cur) a->cur->close();
  a->cur.reset();
  remove(&a->clientUdp);
  a->clientUdp.close(ignore);
}

void localRelay::serveDNS() {
  udp_->async_wait(udp::socket::wait_read, [this, t = TaskGuard(tasks_)](const asio::error_code& ec) {
    if (ec) return;
    auto& batch = *dgram_;
    for (int round = 0; round < kDrainRounds; ++round) {
      int n = batch.receive(udp_->native_handle(), true);
      if (n < 0) {
        if (!udp_->is_open() || errno == EBADF) return;
        continue;
      }
      // One generation for the whole batch: its queries share one upstream socket.
      RelaySnapshot snap = snapshot();
      if (snap.closed) return;
      int keep = 0;
      for (int i = 0; i < n; ++i) {
        if (batch[i].len < 12 || !senderOf(batch[i]).address().is_loopback()) continue;
        batch.swap(keep, i);
        if (forwardDNS(snap, batch, keep)) ++keep;
      }
      if (keep > 0) {
        // Under the relay's lock, like the answers: no query reaches an old core.
        auto& m = *dnsMux_;
        int sent = 0;
        // A switch since the snapshot leaves the batch's queries in flight: the
        // commit's own step on this loop asks the new core.
        if (sendIfCurrent(snap.generation, [&] { sent = batch.send(m.up->native_handle(), keep, false); }))
          for (int i = sent; i < keep; ++i) m.release(static_cast<uint8_t>(batch[i].data[1]));
        dnsExpireLater();
      }
      if (n < DatagramBatch::kCapacity) break;
    }
    serveDNS();
  });
}

// An upstream socket connected to the current core's DNS port, opened on the
// first query of a generation. A switch closes the old one through the table;
// the queries still in flight at the old core are asked again at the new one,
// whose answers the client may take, instead of waiting out its own retry.
bool localRelay::dnsUpstream(const RelaySnapshot& snap) {
  auto& m = *dnsMux_;
  if (m.up && m.generation == snap.generation && m.up->is_open()) return true;
  const bool moved = m.up && m.generation != snap.generation;
  if (moved) {
    remove(m.up.get());
    asio::error_code ignore;
    m.up->close(ignore);
    m.up.reset();
  } else {
    m.drop();
  }
  auto s = std::make_shared<udp::socket>(*io_);
  asio::error_code ec;
  s->open(udp::v4(), ec);
  if (!ec) s->connect(udp::endpoint(asio::ip::address_v4::loopback(), snap.backend.dns), ec);
  if (!ec) s->non_blocking(true, ec);
  if (ec || !registerConn(s.get(), shutSocket<udp::socket>, snap.generation)) {
    m.drop();
    return false;
  }
  m.up = s;
  m.generation = snap.generation;
  dnsAnswers(std::move(s), snap.generation);
  if (moved) dnsAskAgain(snap.generation);
  return true;
}

// Every query in flight goes once more, under a new tag, to the current upstream
// socket; one that cannot gives its slot back.
void localRelay::dnsAskAgain(uint64_t g) {
  auto& m = *dnsMux_;
  for (size_t i = 0; i < relaydetail::DnsMux::kEntries; ++i) {
    auto& e = m.table[i];
    if (!e.slot) continue;
    bool sent = false;
    if (!e.query.empty()) {
      e.tag = m.nextTag++;
      e.query[0] = static_cast<char>(e.tag);
      sendIfCurrent(g, [&] { sent = ::send(m.up->native_handle(), e.query.data(), e.query.size(), 0) > 0; });
    }
    if (!sent) m.release(uint8_t(i));
  }
}

// After a commit: queries still in flight at the old core move to the new one.
void localRelay::dnsAfterCommit() {
  if (!dnsMux_) return;
  auto& m = *dnsMux_;
  RelaySnapshot snap = snapshot();
  if (snap.closed || !m.up || m.generation == snap.generation) return;
  for (size_t i = 0; i < relaydetail::DnsMux::kEntries; ++i)
    if (m.table[i].slot) {
      dnsUpstream(snap);
      return;
    }
}

// Takes a DNS slot and an entry for query i of the batch and gives the query the
// identifier that names the entry. False when it cannot go to the core.
bool localRelay::forwardDNS(const RelaySnapshot& snap, relaydetail::DatagramBatch& batch, int i) {
  auto slot = SlotGuard::tryTake(dnsLimit, kDnsSlotsMax);
  if (!slot || !dnsUpstream(snap)) return false;
  auto& m = *dnsMux_;
  if (m.unused.empty()) return false;
  uint8_t k = m.unused.back();
  m.unused.pop_back();
  auto& e = m.table[k];
  char* query = batch[i].data;
  e.tag = m.nextTag++;
  e.id[0] = query[0];
  e.id[1] = query[1];
  e.sender = senderOf(batch[i]);
  e.deadline = std::chrono::steady_clock::now() + kDnsLimitTime;
  e.slot = std::move(slot);
  query[0] = static_cast<char>(e.tag);
  query[1] = static_cast<char>(k);
  if (batch[i].len <= relaydetail::DnsMux::kKeptQueryMax)
    e.query.assign(query, batch[i].len);
  else
    e.query.clear();
  return true;
}

// One check a second, armed only while queries are in flight.
void localRelay::dnsExpireLater() {
  auto& m = *dnsMux_;
  if (m.expiring) return;
  m.expiring = true;
  m.expiry.expires_after(std::chrono::seconds(1));
  m.expiry.async_wait([this, t = TaskGuard(tasks_)](const asio::error_code& e) {
    dnsMux_->expiring = false;
    if (!e) dnsExpire();
  });
}

// Queries unanswered for too long give their slots back; the check repeats while
// any are in flight.
void localRelay::dnsExpire() {
  auto& m = *dnsMux_;
  auto now = std::chrono::steady_clock::now();
  bool any = false;
  for (size_t i = 0; i < relaydetail::DnsMux::kEntries; ++i) {
    if (!m.table[i].slot) continue;
    if (m.table[i].deadline <= now) m.release(uint8_t(i));
    else any = true;
  }
  if (any && !snapshot().closed) dnsExpireLater();
}

void localRelay::dnsAnswers(std::shared_ptr<udp::socket> up, uint64_t g) {
  up->async_wait(udp::socket::wait_read, [this, up, g, t = TaskGuard(tasks_)](const asio::error_code& ec) {
    auto& m = *dnsMux_;
    bool mine = m.up == up;
    if (ec || !up->is_open()) {
      if (mine) m.drop();
      return;
    }
    auto& batch = *dgram_;
    for (int round = 0; round < kDrainRounds; ++round) {
      int n = batch.receive(up->native_handle(), false);
      // A refusal from an earlier datagram says nothing about the ones in flight.
      if (n < 0 && errno == ECONNREFUSED) continue;
      if (n < 0) {
        if (mine) m.drop();
        return;
      }
      // Matched under the relay's lock: after a switch these answers are
      // dropped and their queries stay in flight, for the commit to ask the new
      // core; this socket is closed then.
      bool current = sendIfCurrent(g, [&] {
        int keep = 0;
        for (int j = 0; mine && j < n; ++j) {
          auto& it = batch[j];
          if (it.len < 12) continue;
          uint8_t i = static_cast<uint8_t>(it.data[1]);
          auto& e = m.table[i];
          if (!e.slot) continue;
          // Another identifier for this entry: the answer is dropped and the query ends.
          if (static_cast<uint8_t>(it.data[0]) == e.tag) {
            it.data[0] = e.id[0];
            it.data[1] = e.id[1];
            addressTo(it, e.sender);
            batch.swap(keep++, j);
          }
          m.release(i);
        }
        if (keep > 0 && udp_->is_open()) batch.send(udp_->native_handle(), keep, true);
      });
      if (!current) return;
      if (n < DatagramBatch::kCapacity) break;
    }
    dnsAnswers(up, g);
  });
}

}  // namespace vesk::core
