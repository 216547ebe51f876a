// Pieces shared by the relay's source files; not for use outside the relay.
#pragma once

#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include <asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/relay/local_relay.h"
#include "core/relay/relay_dgram.h"
#include "core/relay/relay_socks.h"
#include "core/relay/relay_splice.h"

namespace vesk::core::relaydetail {

using asio::ip::tcp;
using asio::ip::udp;

inline auto withEc(asio::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// An Asio error as one of ours: errno-classified where the OS gave one.
Error fromAsio(const asio::error_code& ec);

template <class S>
void shutSocket(void* p) {
  asio::error_code ec;
  static_cast<S*>(p)->close(ec);
}

// Counts a task of the relay for as long as it lives.
class TaskGuard {
 public:
  explicit TaskGuard(std::atomic<int64_t>& n) : n_(&n) { n_->fetch_add(1); }
  TaskGuard(TaskGuard&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  TaskGuard(const TaskGuard&) = delete;
  TaskGuard& operator=(const TaskGuard&) = delete;
  ~TaskGuard() {
    if (n_) n_->fetch_sub(1);
  }

 private:
  std::atomic<int64_t>* n_;
};

// One slot of a counting semaphore, taken without waiting and freed on every way out.
class SlotGuard {
 public:
  SlotGuard() = default;
  static SlotGuard tryTake(std::atomic<int64_t>& sem, int64_t max) {
    int64_t cur = sem.load(std::memory_order_relaxed);
    while (cur < max) {
      if (sem.compare_exchange_weak(cur, cur + 1)) return SlotGuard(&sem);
    }
    return SlotGuard();
  }
  SlotGuard(SlotGuard&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
  SlotGuard& operator=(SlotGuard&& o) noexcept {
    if (this != &o) {
      release();
      sem_ = std::exchange(o.sem_, nullptr);
    }
    return *this;
  }
  ~SlotGuard() { release(); }
  explicit operator bool() const { return sem_ != nullptr; }
  void release() {
    if (sem_) std::exchange(sem_, nullptr)->fetch_sub(1);
  }

 private:
  explicit SlotGuard(std::atomic<int64_t>* s) : sem_(s) {}
  std::atomic<int64_t>* sem_ = nullptr;
};

// Copy buffers and pipes are lent only while bytes are in flight, so an idle
// connection holds neither; the loop keeps a few free ones for reuse.
struct BufferPool {
  static constexpr size_t size = 256 * 1024;
  static constexpr size_t kPipeSize = 1024 * 1024;
  static constexpr size_t kKeep = 32;
  std::vector<char*> free;
  std::vector<PipePair> pipes;
  bool pipesWork = true;  // false once the platform has refused a pipe

  char* get() {
    if (free.empty()) return new char[size];
    char* b = free.back();
    free.pop_back();
    return b;
  }
  void put(char* b) {
    if (!b) return;
    if (free.size() < kKeep) free.push_back(b);
    else delete[] b;
  }
  PipePair getPipe() {
    if (!pipes.empty()) {
      PipePair p = pipes.back();
      pipes.pop_back();
      return p;
    }
    if (!pipesWork) return {};
    PipePair p = openPipe(kPipeSize);
    if (!p) pipesWork = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
    return p;
  }
  // Only an empty pipe may be lent again.
  void putPipe(PipePair& p, bool empty) {
    if (!p) return;
    if (empty && pipes.size() < kKeep) {
      pipes.push_back(p);
      p = {};
    } else {
      closePipe(p);
    }
  }
  ~BufferPool() {
    for (char* b : free) delete[] b;
    for (auto& p : pipes) closePipe(p);
  }
};

struct SocksNegotiation {
  std::string greeting;  // version, method count, methods
  std::string auth;      // version 1, user name and password as sent to the core
  std::string request;   // the client's request header
  std::string leftover;  // bytes the client sent after its request
};

// One accepted connection and its core side. Its copying is a pair of halves
// driven by readiness: a buffer is borrowed when a side becomes readable and
// returned as soon as everything read has been written.
struct Stream : std::enable_shared_from_this<Stream> {
  struct Half {
    Half(tcp::socket* s, tcp::socket* d) : src(s), dst(d) {}
    tcp::socket* src;
    tcp::socket* dst;
    char* buf = nullptr;
    size_t off = 0;
    size_t len = 0;
    bool ended = false;
    bool more = false;       // the last read filled its buffer: read again before waiting
    bool eofSeen = false;    // the source ended behind the bytes still to write
    bool streaming = false;  // in a burst: wait for readiness, then move in bulk
    PipePair pipe;           // bulk bytes on their way through the kernel
    size_t inPipe = 0;
    uint64_t delivered = 0;  // bytes written to dst so far
    char small[512];         // an idle direction's only buffer
  };

  Stream(localRelay& r, TaskGuard t)
      : relay(r), client(*r.io_), core(*r.io_), timer(*r.io_), task(std::move(t)),
        up{&client, &core}, down{&core, &client} {}
  ~Stream();

  // Both sockets close when the deadline passes before disarm().
  void arm(std::chrono::milliseconds d);
  void armUntil(std::chrono::steady_clock::time_point at);
  void disarm();
  void closeBoth();
  // Copies both ways until both directions have ended or either side failed.
  void pump();

  localRelay& relay;
  tcp::socket client;
  tcp::socket core;
  asio::steady_timer timer;
  uint32_t timerSeq = 0;
  // When the connection ends whatever it is doing (DNS over TCP); max() for none.
  std::chrono::steady_clock::time_point lifeEnd = std::chrono::steady_clock::time_point::max();
  TaskGuard task;
  SlotGuard slot;
  Half up;
  Half down;
  bool failed = false;

 private:
  void armRead(Half& h);
  void releaseBulk(Half& h);
  // One bulk move from src to dst through the half's pipe.
  enum class Bulk { Progress, Parked, Unavailable };
  Bulk bulkSplice(Half& h, size_t& moved);
  void onRead(Half& h, const asio::error_code& ec, size_t n);
  void step(Half& h);
  void awaitWritable(Half& h);
  void endHalf(Half& h);
  // After one side has ended, the other must keep its bytes moving.
  void watchQuiet(Half& h, uint64_t seen);
  void finish();
};

// Every DNS query of a generation goes to the core through one connected socket.
// A query's identifier is swapped for one naming its entry here, so answers find
// their client without a socket, a wait or a timer of their own, and the core sees
// a single steady sender. The client's identifier goes back into the answer.
struct DnsMux {
  // An entry is in use while it holds its DNS slot.
  struct Pending {
    uint8_t tag = 0;  // high byte of the identifier sent to the core
    char id[2] = {};  // the client's identifier
    udp::endpoint sender;
    std::chrono::steady_clock::time_point deadline;
    SlotGuard slot;
    // The query as last sent to a core, kept so that a switch can ask the new
    // core again; empty when too large to keep.
    std::string query;
  };
  static constexpr size_t kKeptQueryMax = 4096;
  static constexpr size_t kEntries = 256;  // one per DNS slot; the low byte names it
  static_assert(kEntries >= size_t(localRelay::kDnsSlotsMax));

  explicit DnsMux(localRelay& r) : relay(r), expiry(*r.io_) {
    for (size_t i = kEntries; i-- > 0;) unused.push_back(uint8_t(i));
  }

  void release(uint8_t i) {
    if (!table[i].slot) return;
    table[i].slot.release();
    unused.push_back(i);
  }
  // The socket's queries can no longer be answered: drop them all.
  void drop() {
    for (size_t i = 0; i < kEntries; ++i) release(uint8_t(i));
    if (up) {
      relay.remove(up.get());
      asio::error_code ec;
      up->close(ec);
      up.reset();
    }
  }

  localRelay& relay;
  std::shared_ptr<udp::socket> up;
  uint64_t generation = 0;
  Pending table[kEntries];
  std::vector<uint8_t> unused;
  uint8_t nextTag = 0;
  asio::steady_timer expiry;
  bool expiring = false;
};

}  // namespace vesk::core::relaydetail
