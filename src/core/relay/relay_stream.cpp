// The byte copy of CONNECT streams and DNS-over-TCP: readiness driven, one borrowed
// buffer per direction while bytes are in flight, and a half-close that lets the
// core finish its answer after the client has ended its side.
#include <asio/post.hpp>

#include <cerrno>
#include <cstring>

#include "core/relay/relay_internal.h"

namespace vesk::core::relaydetail {

namespace {
// How much one direction may copy before it lets other connections run.
constexpr size_t kTurnBytes = 4 * BufferPool::size;
}  // namespace

Stream::~Stream() {
  relay.remove(&client);
  relay.remove(&core);
  releaseBulk(up);
  releaseBulk(down);
}

void Stream::releaseBulk(Half& h) {
  relay.pool_->put(std::exchange(h.buf, nullptr));
  relay.pool_->putPipe(h.pipe, h.inPipe == 0);
  h.inPipe = 0;
}

void Stream::arm(std::chrono::milliseconds d) { armUntil(std::chrono::steady_clock::now() + d); }

void Stream::armUntil(std::chrono::steady_clock::time_point at) {
  uint32_t seq = ++timerSeq;
  timer.expires_at(at);
  // A weak reference: a finished connection must not be kept alive by its timer.
  timer.async_wait([weak = weak_from_this(), seq](const asio::error_code& ec) {
    auto self = weak.lock();
    if (!ec && self && seq == self->timerSeq) self->closeBoth();
  });
}

void Stream::disarm() {
  ++timerSeq;
  timer.cancel();
}

void Stream::closeBoth() {
  asio::error_code ec;
  client.close(ec);
  core.close(ec);
}

void Stream::pump() {
  armRead(up);
  armRead(down);
}

void Stream::finish() {
  failed = true;
  closeBoth();
  releaseBulk(up);
  releaseBulk(down);
}

// One side ended its stream: pass the end on and keep the other direction going
// until it ends too, so that a reply already on its way is not lost. Whether the
// side that ended still listens or has gone away cannot be told from here, so the
// other direction is given only as long as it keeps moving: a core that stays
// silent after its client left (or a client that stays silent after its core
// ended) no longer holds the connection, its descriptors and its slot.
void Stream::endHalf(Half& h) {
  h.ended = true;
  releaseBulk(h);
  if (up.ended && down.ended) return finish();
  asio::error_code ec;
  h.dst->shutdown(tcp::socket::shutdown_send, ec);
  if (ec) return finish();
  Half& other = &h == &up ? down : up;
  watchQuiet(other, other.delivered);
}

void Stream::watchQuiet(Half& h, uint64_t seen) {
  auto at = std::chrono::steady_clock::now() + relay.quietAfterEnd_;
  bool last = at >= lifeEnd;
  uint32_t seq = ++timerSeq;
  timer.expires_at(last ? lifeEnd : at);
  timer.async_wait([weak = weak_from_this(), seq, &h, seen, last](const asio::error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || seq != self->timerSeq || self->failed) return;
    if (last || h.delivered == seen) return self->finish();
    self->watchQuiet(h, h.delivered);
  });
}

// An idle direction waits in a read of its small inline buffer: Asio tries the
// read at once and otherwise parks it without touching the poller again. In a
// burst it waits for readiness alone and then moves bytes in bulk.
void Stream::armRead(Half& h) {
  if (failed || h.ended) return;
  if (h.streaming) {
    h.src->async_wait(tcp::socket::wait_read, [self = shared_from_this(), &h](const asio::error_code& ec) {
      if (ec) return self->finish();
      h.more = true;
      self->step(h);
    });
    return;
  }
  h.src->async_read_some(asio::buffer(h.small), [self = shared_from_this(), &h](const asio::error_code& ec, size_t n) {
    self->onRead(h, ec, n);
  });
}

void Stream::onRead(Half& h, const asio::error_code& ec, size_t n) {
  if (failed) return;
  if (ec == asio::error::eof) return endHalf(h);
  if (ec) return finish();
  h.off = 0;
  h.len = n;
  // A full small read means a burst: the rest goes in bulk once these are written.
  h.more = n == sizeof h.small;
  h.streaming = h.more;
  step(h);
}

void Stream::awaitWritable(Half& h) {
  h.dst->async_wait(tcp::socket::wait_write, [self = shared_from_this(), &h](const asio::error_code& e) {
    if (e) self->finish();
    else self->step(h);
  });
}

Stream::Bulk Stream::bulkSplice(Half& h, size_t& moved) {
  if (h.inPipe > 0) {
    ssize_t k = spliceMove(h.pipe.r, h.dst->native_handle(), h.inPipe);
    if (k > 0) {
      h.inPipe -= size_t(k);
      moved += size_t(k);
      h.delivered += size_t(k);
      // A short move filled the destination: another try would only fail.
      if (h.inPipe == 0) return Bulk::Progress;
    } else if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      finish();
      return Bulk::Parked;
    }
    awaitWritable(h);
    return Bulk::Parked;
  }
  if (!h.pipe) h.pipe = relay.pool_->getPipe();
  if (!h.pipe) return Bulk::Unavailable;
  ssize_t k = spliceMove(h.src->native_handle(), h.pipe.w, BufferPool::kPipeSize);
  if (k > 0) {
    h.inPipe = size_t(k);
    h.more = size_t(k) >= 64 * 1024;  // a short move took what there was
    if (size_t(k) < sizeof h.small) h.streaming = false;
    return Bulk::Progress;
  }
  if (k == 0) {
    h.eofSeen = true;
    return Bulk::Progress;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    h.more = false;
    return Bulk::Progress;
  }
  if (errno == EINVAL || errno == ENOSYS) {
    // These descriptors cannot splice here: the buffers will do.
    relay.pool_->pipesWork = false;
    relay.pool_->putPipe(h.pipe, false);
    return Bulk::Unavailable;
  }
  finish();
  return Bulk::Parked;
}

void Stream::step(Half& h) {
  size_t moved = 0;
  asio::error_code ec;
  while (moved < kTurnBytes) {
    if (failed || h.ended) return;
    if (h.len > h.off) {
      const char* data = h.buf ? h.buf : h.small;
      size_t n = h.dst->write_some(asio::buffer(data + h.off, h.len - h.off), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return awaitWritable(h);
      if (ec) return finish();
      h.off += n;
      moved += n;
      h.delivered += n;
      // A short write filled the destination: another try would only fail.
      if (h.off < h.len) return awaitWritable(h);
      continue;
    }
    h.off = h.len = 0;
    if (h.inPipe > 0 || (h.more && !h.eofSeen && !h.buf && relay.pool_->pipesWork)) {
      Bulk b = bulkSplice(h, moved);
      if (b == Bulk::Parked) return;
      if (b == Bulk::Progress) continue;
    }
    if (h.eofSeen) return endHalf(h);
    if (!h.more) {
      releaseBulk(h);
      return armRead(h);
    }
    if (!h.buf) h.buf = relay.pool_->get();
    size_t n = h.src->read_some(asio::buffer(h.buf, BufferPool::size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      h.more = false;
      continue;
    }
    if (ec == asio::error::eof) return endHalf(h);
    if (ec) return finish();
    h.len = n;
    h.more = n == BufferPool::size;
    if (n < sizeof h.small) h.streaming = false;
  }
  asio::post(*relay.io_, [self = shared_from_this(), &h] { self->step(h); });
}

}  // namespace vesk::core::relaydetail
