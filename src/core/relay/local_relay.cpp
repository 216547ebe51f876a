/*
 * Carries loopback SOCKS5 and DNS connections to the ports of the current core, and lets that core
 * be swapped while the listening ports stay put. An accepted socket takes a slot; forward() then
 * reads backend and generation together, registers both sockets under that generation, dials the
 * core and passes the stream on. A commit raises the generation under `mu` and posts a sweep to
 * the loop thread, which shuts what older generations left. Listeners must be in place before
 * start() launches the loop, and close() frees them only after joining it.
 */
#include "core/relay/local_relay.h"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/format.h"
#include "core/relay/relay_internal.h"

namespace vesk::core {

using relaydetail::shutSocket;
using relaydetail::SlotGuard;
using relaydetail::TaskGuard;
using relaydetail::tcp;
using relaydetail::udp;

namespace relaydetail {
// System errors go through their errno so that later hasErrno checks, such as the EADDRINUSE test
// in listenRelayDNS, can still match. Errors of other categories keep only their text.
Error fromAsio(const asio::error_code& ec) {
  if (ec == asio::error::eof) return Error("EOF", ErrKind::Eof);
  if (ec.category() == asio::system_category()) return Error::fromErrno(ec.value());
  return Error(ec.message());
}
}  // namespace relaydetail

namespace {

// Pauses after failed accepts double from here up to the maximum: 5, 10, 20 and so on to 640 ms,
// then 1000 rather than 1280.
constexpr auto kBackoffFirst = std::chrono::milliseconds(5);
constexpr auto kBackoffMax = std::chrono::milliseconds(1000);
constexpr auto kDialLimit = std::chrono::seconds(2);

bool resourceExhausted(int e) { return e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM; }

// Errors after which another accept may well succeed.
bool temporaryAccept(int e) {
  return resourceExhausted(e) || e == EINTR || e == EAGAIN || e == ECONNABORTED || e == ECONNRESET ||
         e == ETIMEDOUT || e == EPROTO;
}

}  // namespace

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

bool transientLocalChannelError(const Error& err) {
  for (int e : {EADDRINUSE, EMFILE, ENFILE, ENOBUFS, ENOMEM})
    if (err.hasErrno(e)) return true;
  return false;
}

Result<tcp::acceptor> listenLoopbackTCP(asio::io_context& io) {
  tcp::acceptor a(io);
  asio::error_code ec;
  tcp::endpoint ep(asio::ip::address_v4::loopback(), 0);
  a.open(ep.protocol(), ec);
  // Each step runs only while `ec` is clear, so the error reported below is that of the first step
  // that failed.
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) a.non_blocking(true, ec);
  if (ec) return fail(relaydetail::fromAsio(ec).context("listen tcp " + loopback(0)));
  return a;
}

Result<udp::socket> listenLoopbackUDP(asio::io_context& io, uint16_t port) {
  udp::socket s(io);
  asio::error_code ec;
  udp::endpoint ep(asio::ip::address_v4::loopback(), port);
  s.open(ep.protocol(), ec);
  if (!ec) s.bind(ep, ec);
  if (!ec) s.non_blocking(true, ec);
  if (ec) return fail(relaydetail::fromAsio(ec).context("listen udp " + loopback(port)));
  return s;
}

Result<std::pair<tcp::acceptor, udp::socket>> listenRelayDNS(asio::io_context& io, const RelayListenTCP& listenTCP,
                                                              const RelayListenUDP& listenUDP) {
  constexpr int attempts = 20;
  for (int i = 1;; ++i) {
    auto l = listenTCP(io);
    if (!l) return fail(errorf("relay DNS TCP: %w", l.error()));
    asio::error_code ec;
    auto ep = l->local_endpoint(ec);
    if (ec) return fail(errorf("relay DNS TCP: %w", relaydetail::fromAsio(ec)));
    // UDP must get the very port the system just chose for TCP. If TCP was given 50000 and UDP
    // 50000 is taken, the pair is dropped and the next round asks for a new TCP port.
    auto u = listenUDP(io, ep.port());
    if (u) return std::pair<tcp::acceptor, udp::socket>(std::move(*l), std::move(*u));
    l->close(ec);
    // Only a taken port is worth another round. A different UDP error, or a clash on the twentieth
    // try, goes back to the caller.
    if (!u.error().hasErrno(EADDRINUSE) || i >= attempts) return fail(errorf("relay DNS UDP: %w", u.error()));
  }
}

Result<std::unique_ptr<localRelay>> newLocalRelay(relayBackend backend) {
  return newLocalRelayUsing(backend, listenLoopbackTCP, listenLoopbackUDP);
}

Result<std::unique_ptr<localRelay>> newLocalRelayUsing(relayBackend backend, RelayListenTCP listenTCP,
                                                       RelayListenUDP listenUDP) {
  // Declared before the listeners, so on an early return they are destroyed before the io_context
  // they were opened on. No thread runs yet then, and the destructor's close() returns without
  // joining.
  std::unique_ptr<localRelay> r(new localRelay(backend));
  auto socks = listenTCP(*r->io_);
  if (!socks) return fail(errorf("relay SOCKS TCP: %w", socks.error()));
  auto dns = listenRelayDNS(*r->io_, listenTCP, listenUDP);
  if (!dns) return fail(dns.error());  // the SOCKS entry closes with `socks`
  asio::error_code ec;
  r->socksPort_ = socks->local_endpoint(ec).port();
  r->dnsPort_ = dns->first.local_endpoint(ec).port();
  // Stays true only if both listeners accept the option; otherwise forward() sets no-delay on each
  // accepted socket itself.
  r->listenNoDelay_ = true;
  for (auto* a : {&*socks, &dns->first}) {
    a->non_blocking(true, ec);
    asio::error_code nd;
    a->set_option(tcp::no_delay(true), nd);
    if (nd) r->listenNoDelay_ = false;
    relaydetail::unpaced(a->native_handle());
  }
  dns->second.non_blocking(true, ec);
  // The accept loops hold raw pointers to these objects, so they must reach their final place
  // before start().
  r->socks_ = std::make_unique<tcp::acceptor>(std::move(*socks));
  r->dns_ = std::make_unique<tcp::acceptor>(std::move(dns->first));
  r->udp_ = std::make_unique<udp::socket>(std::move(dns->second));
  r->start();
  return r;
}

void close(localRelay* relay) {
  if (relay) relay->close();
}

localRelay::localRelay(relayBackend b)
    : backend(b),
      io_(std::make_unique<asio::io_context>(1)),
      dgram_(std::make_unique<relaydetail::DatagramBatch>()),
      pool_(std::make_unique<relaydetail::BufferPool>()) {
  dnsMux_ = std::make_unique<relaydetail::DnsMux>(*this);
  socksBackoff_ = std::make_unique<asio::steady_timer>(*io_);
  dnsBackoff_ = std::make_unique<asio::steady_timer>(*io_);
}

localRelay::~localRelay() { close(); }

// The accepts are queued before the thread begins because run() returns as soon as the context has
// no work left.
void localRelay::start() {
  accept(socks_.get(), socksBackoff_.get(), RelayKind::Socks, kBackoffFirst);
  accept(dns_.get(), dnsBackoff_.get(), RelayKind::Dns, kBackoffFirst);
  serveDNS();
  loop_ = std::thread([this] { io_->run(); });
}

RelaySnapshot localRelay::snapshot() const {
  // One lock covers the three values, so a caller can't pair the ports of one core with the
  // generation of another.
  std::lock_guard lk(mu);
  return {backend, generation, closed};
}

RelayHealth localRelay::health() const {
  RelayHealth h;
  h.slots = limit.load();
  h.dnsSlots = dnsLimit.load();
  // Diagnostics never wait for the lock; the slot counts above are atomics and need none.
  std::unique_lock lk(mu, std::try_to_lock);
  if (!lk.owns_lock()) return h;
  h.locked = true;
  h.closed = closed;
  h.generation = generation;
  h.connections = connections.size();
  h.acceptErrors = acceptErrors.load();
  return h;
}

void localRelay::spliceStreams(bool on) {
  std::lock_guard lk(mu);
  if (closed) return;  // the loop and its pool may be gone
  // Posted while `mu` is held: close() needs that lock to set `closed` before it frees io_, so the
  // context still exists here.
  asio::post(*io_, [this, on] { pool_->pipesWork = on; });
}

void localRelay::setLimits(RelayLimits limits) {
  std::lock_guard lk(mu);
  if (closed) return;
  asio::post(*io_, [this, limits] {
    dnsStreamLimit_ = limits.dnsStream;
    quietAfterEnd_ = limits.quietAfterEnd;
  });
}

void localRelay::commit(relayBackend b) {
  std::lock_guard lk(mu);
  if (closed) return;
  backend = b;
  ++generation;
  // Sockets belong to the loop thread: the stale ones are closed there.
  asio::post(*io_, [this] {
    {
      // The block ends the lock before dnsAfterCommit(), which is then free to take `mu`, a mutex
      // that can't be locked twice by one thread.
      std::lock_guard lk2(mu);
      sweepLocked(false);
    }
    dnsAfterCommit();
  });
}

// The caller holds `mu` and runs on the loop thread. With generation 3 current, an entry of 2 is
// shut, while those of 3 and persistent ones stay unless `all` is set. A `shut` function must not
// call remove(), which would lock `mu` again and change the map during the walk.
void localRelay::sweepLocked(bool all) {
  for (auto& [conn, e] : connections)
    if (all || (e.generation != kPersistentMark && e.generation != generation)) e.shut(conn);
}

// Check and insertion share one lock, so a commit either comes first and the stale caller is
// refused, or comes later and its sweep finds the entry.
bool localRelay::registerConn(void* conn, ShutFn shut, uint64_t g) {
  std::lock_guard lk(mu);
  if (closed || g != generation) return false;
  connections[conn] = {g, shut};
  return true;
}

// Replaces the socket's entry with the persistent mark, which later commits pass over. The
// generation must still be current at this moment, so a connection already overtaken by a switch
// can't escape the sweep.
bool localRelay::persistent(void* conn, ShutFn shut, uint64_t g) {
  std::lock_guard lk(mu);
  if (closed || g != generation) return false;
  connections[conn] = {kPersistentMark, shut};
  return true;
}

void localRelay::remove(void* conn) {
  std::lock_guard lk(mu);
  connections.erase(conn);
}

// Pending accepts and timer waits must be cancelled as well as connections shut, because run()
// doesn't return, and close() can't finish joining, while they are outstanding.
void localRelay::closeAllOnLoop() {
  asio::error_code ec;
  socks_->close(ec);
  dns_->close(ec);
  udp_->close(ec);
  socksBackoff_->cancel();
  dnsBackoff_->cancel();
  dnsMux_->expiry.cancel();
  std::lock_guard lk(mu);
  sweepLocked(true);
}

void localRelay::close() {
  // A second caller waits here until the first has joined the loop, then finds joined_ set and
  // returns.
  std::lock_guard cl(closeMu_);
  {
    std::lock_guard lk(mu);
    if (!closed) {
      closed = true;
      asio::post(*io_, [this] { closeAllOnLoop(); });
    }
  }
  if (joined_ || !loop_.joinable()) return;
  if (loop_.get_id() == std::this_thread::get_id()) return;  // never join ourselves
  loop_.join();
  joined_ = true;
  // Every task has ended; release what the loop itself held, its descriptors too.
  if (dnsMux_) dnsMux_->drop();
  dnsMux_.reset();
  pool_.reset();  // its spare pipes are descriptors too
  socks_.reset();
  dns_.reset();
  udp_.reset();
  socksBackoff_.reset();
  dnsBackoff_.reset();
  // The context goes last, since the sockets and timers released above still refer to it when they
  // are destroyed.
  io_.reset();
}

void localRelay::spawn(asio::awaitable<void> task) {
  asio::co_spawn(*io_, std::move(task), [](std::exception_ptr) {
    // Only an allocation failure can get here; the task's sockets closed as its
    // frame unwound, which is all the client needs to know.
  });
}

// Keeps one accept pending per listener by calling itself again from the handler. The raw pointers
// stay valid because close() frees their targets only after the loop has ended.
void localRelay::accept(tcp::acceptor* listener, asio::steady_timer* backoffTimer, RelayKind kind,
                        std::chrono::milliseconds backoff) {
  auto conn = std::make_shared<relaydetail::Stream>(*this, TaskGuard(tasks_));
  listener->async_accept(conn->client, [this, conn, listener, backoffTimer, kind,
                                        backoff](const asio::error_code& ec) mutable {
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !listener->is_open() ||
          snapshot().closed)
        return;
      acceptErrors.fetch_add(1);
      // An error not known to be temporary ends this accept loop; a temporary one is tried again
      // after the pause.
      if (ec.category() != asio::system_category() || !temporaryAccept(ec.value())) return;
      backoffTimer->expires_after(backoff);
      backoffTimer->async_wait([this, listener, backoffTimer, kind, backoff,
                                t = TaskGuard(tasks_)](const asio::error_code& e) {
        if (e || snapshot().closed) return;
        accept(listener, backoffTimer, kind, std::min(backoff * 2, kBackoffMax));
      });
      return;
    }
    auto slot = kind == RelayKind::Socks ? SlotGuard::tryTake(limit, kSocksSlots)
                                         : SlotGuard::tryTake(dnsLimit, kDnsSlotsMax);
    // With no slot left the client is closed at once instead of being left to wait, and accepting
    // goes on.
    if (!slot) {
      asio::error_code ignore;
      conn->client.close(ignore);
    } else {
      conn->slot = std::move(slot);
      spawn(forward(std::move(conn), kind));
    }
    // A successful accept starts the next run of pauses at the shortest again.
    accept(listener, backoffTimer, kind, kBackoffFirst);
  });
}

// Connection churn is what this relay does most, so a dial costs as few calls as
// it can: on loopback the handshake has nearly always finished by the time
// connect() returns, and one poll() tells, where a wait in the loop would take a
// registration, a wake-up and a status query.
bool localRelay::dialLoopback(tcp::socket& s, uint16_t port, asio::error_code& ec) {
  ec = {};
  tcp::endpoint to(asio::ip::address_v4::loopback(), port);
  if (::connect(s.native_handle(), to.data(), static_cast<socklen_t>(to.size())) == 0) return true;
  if (errno != EINPROGRESS) {
    ec = asio::error_code(errno, asio::system_category());
    return true;
  }
  pollfd p{s.native_handle(), POLLOUT, 0};
  // The zero timeout makes this a mere look at the socket, so the loop thread is never held up by
  // a slow dial.
  int n = ::poll(&p, 1, 0);
  if (n == 0 || (n < 0 && errno == EINTR)) return false;
  if (n < 0) {
    ec = asio::error_code(errno, asio::system_category());
    return true;
  }
  if ((p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) return true;
  ec = socketError(s);
  // A socket that reports a hang-up but no error code must still not pass for connected.
  if (!ec) ec = asio::error::not_connected;
  return true;
}

// Reading SO_ERROR also clears it, so the result has to be kept by whoever asks.
asio::error_code localRelay::socketError(tcp::socket& s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(s.native_handle(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err ? asio::error_code(err, asio::system_category()) : asio::error_code();
}

asio::awaitable<asio::error_code> localRelay::dialWait(tcp::socket& s) {
  asio::error_code ec;
  // A socket turns writable when a connect fails as well as when it succeeds, so only
  // socketError() can tell which happened.
  co_await s.async_wait(tcp::socket::wait_write, relaydetail::withEc(ec));
  if (ec) co_return ec;
  co_return socketError(s);
}

asio::awaitable<void> localRelay::forward(std::shared_ptr<relaydetail::Stream> conn, RelayKind kind) {
  // Set before the dial, so time spent connecting counts against the DNS stream's limit.
  if (kind == RelayKind::Dns) conn->lifeEnd = std::chrono::steady_clock::now() + dnsStreamLimit_;
  RelaySnapshot snap = snapshot();
  if (snap.closed) co_return;
  if (!registerConn(&conn->client, shutSocket<tcp::socket>, snap.generation)) co_return;
  // The core side is in the table before the dial, so that a switch or close
  // during the dial cancels it and no connection to an old core survives.
  if (!registerConn(&conn->core, shutSocket<tcp::socket>, snap.generation)) co_return;
  asio::error_code ec;
  conn->client.non_blocking(true, ec);
  // Accepted sockets inherit no-delay from the listener when it could be set there.
  if (!listenNoDelay_) conn->client.set_option(tcp::no_delay(true), ec);
  conn->core.open(tcp::v4(), ec);
  if (!ec) conn->core.non_blocking(true, ec);
  if (!ec) conn->core.set_option(tcp::no_delay(true), ec);
  if (ec) co_return;
  relaydetail::unpaced(conn->core.native_handle());
  // The port comes from the snapshot whose generation was registered above, not from a newer
  // backend.
  uint16_t port = kind == RelayKind::Dns ? snap.backend.dns : snap.backend.socks;
  if (!dialLoopback(conn->core, port, ec)) {
    conn->arm(kDialLimit);
    ec = co_await dialWait(conn->core);
    conn->disarm();
  }
  if (ec) {
    conn->closeBoth();
    co_return;
  }
  if (kind == RelayKind::Dns) {
    conn->armUntil(conn->lifeEnd);
    conn->pump();
    co_return;
  }
  // The snapshot's generation goes along because registerConn, persistent and sendIfCurrent refuse
  // one that is out of date.
  co_await forwardSOCKS(std::move(conn), snap.generation);
}

}  // namespace vesk::core
