#include "platform/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace vesk::platform {

LineReader::LineReader(int fd, LineReaderOptions opt) : fd_(fd), opt_(std::move(opt)), chunk_(opt_.chunk ? opt_.chunk : 65536) {}

bool LineReader::overLimit(size_t from, size_t to) const {
  size_t len = to - from;
  if (!opt_.countCR && len > 0 && buf_[to - 1] == '\r') --len;
  return len > opt_.maxLine;
}

ssize_t LineReader::fill(int timeoutMs) {
  for (;;) {
    struct pollfd p {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      err_ = errno;
      return -2;
    }
    if (r == 0) return -1;
    ssize_t n = ::read(fd_, chunk_.data(), chunk_.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      err_ = errno;
      return -2;
    }
    // A line that outgrows its first chunk gets room for the longest line at
    // once: the buffer never moves (and is never held twice) while it fills, and
    // only the bytes that arrive take memory.
    if (buf_.size() + size_t(n) > buf_.capacity() && buf_.size() + size_t(n) > chunk_.size())
      buf_.reserve(std::max(opt_.maxLine + chunk_.size() + 2, buf_.size() + size_t(n)));
    buf_.append(chunk_.data(), size_t(n));
    return n;
  }
}

void LineReader::drained() {
  // Room made for a long line (or for many short ones that came at once) is
  // given back once they are read, rather than kept touched for the connection's
  // life.
  if (buf_.capacity() > chunk_.size()) std::string().swap(buf_);
  buf_.clear();
  head_ = scanned_ = 0;
}

bool LineReader::waitReadable() {
  if (head_ < buf_.size()) return true;
  drained();
  return fill(-1) > 0;
}

bool LineReader::waitReadable(TimePoint deadline) {
  if (head_ < buf_.size()) return true;
  drained();
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - opt_.now()).count();
    if (left <= 0) return false;
    ssize_t n = fill(int(std::min<long long>(left, 1 << 30)));
    if (n != -1) return n > 0;
  }
}

Result<std::string> LineReader::readLine(TimePoint deadline) {
  for (;;) {
    size_t nl = buf_.find('\n', head_ + scanned_);
    if (nl != std::string::npos) {
      if (overLimit(head_, nl)) return fail(Error("bufio: buffer full"));
      std::string line;
      if (nl - head_ > chunk_.size()) {
        // A long line leaves with the buffer itself rather than as a copy; what
        // follows it came with the last read, so it is at most a chunk.
        std::string rest = buf_.substr(nl + 1);
        buf_.resize(nl);
        buf_.erase(0, head_);
        line = std::move(buf_);
        buf_ = std::move(rest);
        head_ = 0;
      } else {
        line = buf_.substr(head_, nl - head_);
        head_ = nl + 1;
      }
      scanned_ = 0;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned_ = buf_.size() - head_;
    if (overLimit(head_, buf_.size())) return fail(Error("bufio: buffer full"));
    if (head_ > 0) {
      buf_.erase(0, head_);
      head_ = 0;
    }
    // Rounded up, so the wait never ends before the deadline; a wait that ends
    // early by the reader's clock is taken up again.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - opt_.now()).count();
    if (left <= 0) return fail(Error::timeout(opt_.op + ": i/o timeout"));
    ssize_t n = fill(int(std::min<long long>(left, 1 << 30)));
    if (n == 0) {
      if (opt_.keepUnterminated && !buf_.empty()) {
        std::string line = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return line;
      }
      return fail(Error("EOF", ErrKind::Eof));
    }
    if (n == -2) return fail(Error::fromErrno(err_, opt_.op));
  }
}

}  // namespace vesk::platform
