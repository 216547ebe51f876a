// The loopback SOCKS5 and DNS relay that sits between the adapter and whichever
// Xray core is current. A fast switch points it at a new core with commit(); the
// adapter keeps its ports and never notices.
//
// All socket work runs on one Asio event loop thread owned by the relay. The
// public operations may be called from any thread; `mu` guards only the backend,
// the generation, the closed flag and the connection table.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"

namespace vesk::core {

// The two loopback ports of one Xray core.
struct relayBackend {
  uint16_t socks = 0;  // the core's SOCKS5 inbound
  uint16_t dns = 0;    // the core's DNS inbound ("vesk-dns-in")
  bool operator==(const relayBackend&) const = default;
};

struct RelaySnapshot {
  relayBackend backend;
  uint64_t generation = 0;
  bool closed = false;
};

// What health diagnostics read. `locked` is false when the lock was busy; then
// only the two slot counts are filled in.
struct RelayHealth {
  bool locked = false;
  bool closed = false;
  uint64_t generation = 0;
  size_t connections = 0;
  int64_t slots = 0;
  int64_t dnsSlots = 0;
  uint64_t acceptErrors = 0;
};

enum class RelayKind { Socks, Dns };

// Time limits of the stream paths. The defaults are the production values; tests
// shorten them.
struct RelayLimits {
  // A DNS-over-TCP connection from its accept to its end: time for the query to
  // come in and to be answered, the eight seconds a datagram exchange gets for
  // its answer and two for the query. An idle or slow client frees its slot.
  std::chrono::milliseconds dnsStream{10'000};
  // Once one side of a stream has ended, how long the other side may move no
  // bytes at all before the connection is dropped.
  std::chrono::milliseconds quietAfterEnd{10'000};
};

// Listen operations, injectable so that tests can make the entries fail. Both
// listen on 127.0.0.1; the TCP one at a port the system chooses.
using RelayListenTCP = std::function<Result<asio::ip::tcp::acceptor>(asio::io_context&)>;
using RelayListenUDP = std::function<Result<asio::ip::udp::socket>(asio::io_context&, uint16_t port)>;

Result<asio::ip::tcp::acceptor> listenLoopbackTCP(asio::io_context& io);
Result<asio::ip::udp::socket> listenLoopbackUDP(asio::io_context& io, uint16_t port);

// One port free for both TCP and UDP on loopback; up to 20 tries while the UDP
// side finds the port taken.
Result<std::pair<asio::ip::tcp::acceptor, asio::ip::udp::socket>> listenRelayDNS(
    asio::io_context& io, const RelayListenTCP& listenTCP, const RelayListenUDP& listenUDP);

// "127.0.0.1:<port>".
std::string loopback(uint16_t port);

// True when the error is, or wraps, EADDRINUSE, EMFILE, ENFILE, ENOBUFS or ENOMEM:
// the relay could not start for want of a resource, and a later try may succeed.
bool transientLocalChannelError(const Error& err);

class localRelay;
Result<std::unique_ptr<localRelay>> newLocalRelay(relayBackend backend);
Result<std::unique_ptr<localRelay>> newLocalRelayUsing(relayBackend backend, RelayListenTCP listenTCP,
                                                       RelayListenUDP listenUDP);
// Closes the relay; nothing for an absent one.
void close(localRelay* relay);

namespace relaydetail {
struct Stream;
struct association;
struct assocBackend;
struct BufferPool;
struct SocksNegotiation;
struct DnsMux;
class DatagramBatch;
}  // namespace relaydetail

class localRelay {
 public:
  static constexpr int64_t kSocksSlots = 4096;
  static constexpr int64_t kDnsSlotsMax = 256;
  static constexpr uint64_t kPersistentMark = ~uint64_t{0};

  ~localRelay();
  localRelay(const localRelay&) = delete;
  localRelay& operator=(const localRelay&) = delete;

  // (SOCKS entry port, DNS entry port); the DNS port serves TCP and UDP alike.
  std::pair<uint16_t, uint16_t> ports() const { return {socksPort_, dnsPort_}; }
  RelaySnapshot snapshot() const;
  // Points the relay at another core. Every connection of an older generation that
  // is not persistent is closed; commit does not wait for their tasks.
  void commit(relayBackend backend);
  // Final: closes the listeners and every connection, persistent ones too, and
  // returns when every task of the relay has ended and every socket is closed.
  void close();
  RelayHealth health() const;
  // Streams move bulk bytes through kernel pipes where the platform can; turned
  // off, they copy through buffers as they must where it cannot. Applies to
  // copies that start after the call; lets that other way be tested here.
  void spliceStreams(bool on);
  // Applies to connections accepted after the call.
  void setLimits(RelayLimits limits);

  // Tasks still running (the accept loops, the datagram loop, one per connection
  // and helper). Zero after close.
  int64_t tasks() const { return tasks_.load(); }

  // The connection table. Keys are the addresses of the relay's own socket
  // objects; closing is done on the loop thread through `shut`.
  using ShutFn = void (*)(void*);
  bool registerConn(void* conn, ShutFn shut, uint64_t generation);
  bool persistent(void* conn, ShutFn shut, uint64_t generation);
  void remove(void* conn);

 private:
  friend Result<std::unique_ptr<localRelay>> newLocalRelayUsing(relayBackend, RelayListenTCP, RelayListenUDP);
  friend struct relaydetail::Stream;
  friend struct relaydetail::association;
  friend struct relaydetail::assocBackend;
  friend struct relaydetail::DnsMux;

  explicit localRelay(relayBackend backend);

  void start();
  void sweepLocked(bool all);
  void closeAllOnLoop();
  void accept(asio::ip::tcp::acceptor* listener, asio::steady_timer* backoff, RelayKind kind,
              std::chrono::milliseconds backoffNow);
  asio::awaitable<void> forward(std::shared_ptr<relaydetail::Stream> conn, RelayKind kind);
  // A non-blocking connect to a loopback port: true when its outcome is known at
  // once (in `ec`), false while it is still on its way and dialWait must follow.
  static bool dialLoopback(asio::ip::tcp::socket& s, uint16_t port, asio::error_code& ec);
  static asio::awaitable<asio::error_code> dialWait(asio::ip::tcp::socket& s);
  static asio::error_code socketError(asio::ip::tcp::socket& s);
  asio::awaitable<void> forwardSOCKS(std::shared_ptr<relaydetail::Stream> conn, uint64_t g);
  asio::awaitable<void> forwardAssociation(std::shared_ptr<relaydetail::Stream> conn, uint64_t g,
                                           std::shared_ptr<relaydetail::SocksNegotiation> neg);
  asio::awaitable<Result<std::shared_ptr<relaydetail::assocBackend>>> bindAssociation(
      std::shared_ptr<relaydetail::Stream> given, uint64_t g, std::string greeting, std::string auth);
  void serveDNS();
  bool forwardDNS(const RelaySnapshot& snap, relaydetail::DatagramBatch& batch, int i);
  bool dnsUpstream(const RelaySnapshot& snap);
  void dnsAskAgain(uint64_t g);
  void dnsAfterCommit();
  void dnsAnswers(std::shared_ptr<asio::ip::udp::socket> up, uint64_t g);
  void dnsExpireLater();
  void dnsExpire();
  void spawn(asio::awaitable<void> task);

  // Runs send() under `mu` when the relay is open and still at generation g, so
  // that nothing reaches a client after a switch or after close.
  template <class F>
  bool sendIfCurrent(uint64_t g, F&& send) {
    std::lock_guard lk(mu);
    if (closed || generation != g) return false;
    send();
    return true;
  }

  struct Entry {
    uint64_t generation;
    ShutFn shut;
  };

  mutable std::mutex mu;
  relayBackend backend;
  uint64_t generation = 1;
  bool closed = false;
  std::unordered_map<void*, Entry> connections;

  std::atomic<int64_t> limit{0};     // SOCKS slots in use
  std::atomic<int64_t> dnsLimit{0};  // DNS slots in use
  std::atomic<uint64_t> acceptErrors{0};
  std::atomic<int64_t> tasks_{0};

  std::unique_ptr<asio::io_context> io_;
  std::unique_ptr<asio::ip::tcp::acceptor> socks_;
  std::unique_ptr<asio::ip::tcp::acceptor> dns_;
  std::unique_ptr<asio::ip::udp::socket> udp_;
  std::unique_ptr<asio::steady_timer> socksBackoff_;
  std::unique_ptr<asio::steady_timer> dnsBackoff_;
  uint16_t socksPort_ = 0;
  uint16_t dnsPort_ = 0;
  bool listenNoDelay_ = false;  // the listeners pass no-delay on to what they accept
  // RelayLimits, loop thread only.
  std::chrono::milliseconds dnsStreamLimit_ = RelayLimits{}.dnsStream;
  std::chrono::milliseconds quietAfterEnd_ = RelayLimits{}.quietAfterEnd;
  std::thread loop_;
  std::mutex closeMu_;  // serialises close() callers; never taken on the loop
  bool joined_ = false;

  // Datagram space shared by every datagram path: all of them run on the loop
  // thread and forward a batch before the next one is read.
  std::unique_ptr<relaydetail::DatagramBatch> dgram_;
  std::unique_ptr<relaydetail::BufferPool> pool_;
  // The DNS queries in flight and their one upstream socket; loop thread only.
  std::unique_ptr<relaydetail::DnsMux> dnsMux_;
};

}  // namespace vesk::core
