// The byte copy of CONNECT streams and DNS-over-TCP: readiness driven, one borrowed
// buffer per direction while bytes are in flight, and a half-close that lets the
// core finish its answer after the client has ended its side.
#include <asio/post.hpp>

#include <cstring>

#include "core/relay/relay_internal.h"

namespace vesk::core::relaydetail {

namespace {
// How much one direction may copy before it lets other connections run.
constexpr size_t turnBytes = 4 * bufferPool::size;
}  // namespace

stream::~stream() {
  relay.remove(&client);
  relay.remove(&core);
  relay.pool_->put(up.buf);
  relay.pool_->put(down.buf);
}

void stream::arm(std::chrono::milliseconds d) {
  uint32_t seq = ++timerSeq;
  timer.expires_after(d);
  // A weak reference: a finished connection must not be kept alive by its timer.
  timer.async_wait([weak = weak_from_this(), seq](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!ec && self && seq == self->timerSeq) self->closeBoth();
  });
}

void stream::disarm() {
  ++timerSeq;
  timer.cancel();
}

void stream::closeBoth() {
  asio::error_code ec;
  client.close(ec);
  core.close(ec);
}

void stream::pump() {
  armRead(up);
  armRead(down);
}

void stream::finish() {
  failed = true;
  closeBoth();
  relay.pool_->put(std::exchange(up.buf, nullptr));
  relay.pool_->put(std::exchange(down.buf, nullptr));
}

// One side ended its stream: pass the end on and keep the other direction going
// until it ends too, so that a reply already on its way is not lost.
void stream::endHalf(half& h) {
  h.ended = true;
  relay.pool_->put(std::exchange(h.buf, nullptr));
  if (up.ended && down.ended) return finish();
  asio::error_code ec;
  h.dst->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) finish();
}

// An idle direction waits in a read of its small inline buffer: Asio tries the
// read at once and otherwise parks it without touching the poller again.
void stream::armRead(half& h) {
  if (failed || h.ended) return;
  h.src->async_read_some(asio::buffer(h.small), [self = shared_from_this(), &h](const asio::error_code& ec, size_t n) {
    self->onRead(h, ec, n);
  });
}

void stream::onRead(half& h, const asio::error_code& ec, size_t n) {
  if (failed) return;
  if (ec == asio::error::eof) return endHalf(h);
  if (ec) return finish();
  h.off = 0;
  h.len = n;
  h.more = false;
  if (n == sizeof h.small) {
    // A full small read means a burst: continue in a large buffer, one write for both.
    h.buf = relay.pool_->get();
    std::memcpy(h.buf, h.small, n);
    asio::error_code rec;
    size_t got = h.src->read_some(asio::buffer(h.buf + n, bufferPool::size - n), rec);
    if (!rec) {
      h.len += got;
      h.more = h.len == bufferPool::size;
    } else if (rec == asio::error::eof) {
      h.eofSeen = true;
    } else if (rec != asio::error::would_block && rec != asio::error::try_again) {
      return finish();
    }
  }
  step(h);
}

void stream::step(half& h) {
  if (failed || h.ended) return;
  size_t moved = 0;
  asio::error_code ec;
  while (moved < turnBytes) {
    if (h.len > h.off) {
      const char* data = h.buf ? h.buf : h.small;
      size_t n = h.dst->write_some(asio::buffer(data + h.off, h.len - h.off), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        h.dst->async_wait(tcp::socket::wait_write, [self = shared_from_this(), &h](const asio::error_code& e) {
          if (e) self->finish();
          else self->step(h);
        });
        return;
      }
      if (ec) return finish();
      h.off += n;
      moved += n;
      continue;
    }
    h.off = h.len = 0;
    if (h.eofSeen) return endHalf(h);
    if (!h.more) {
      // A short read took everything there was; wait for the next bytes.
      relay.pool_->put(std::exchange(h.buf, nullptr));
      return armRead(h);
    }
    if (!h.buf) h.buf = relay.pool_->get();
    size_t n = h.src->read_some(asio::buffer(h.buf, bufferPool::size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      h.more = false;
      continue;
    }
    if (ec == asio::error::eof) return endHalf(h);
    if (ec) return finish();
    h.len = n;
    h.more = n == bufferPool::size;
  }
  asio::post(*relay.io_, [self = shared_from_this(), &h] { self->step(h); });
}

}  // namespace vesk::core::relaydetail
