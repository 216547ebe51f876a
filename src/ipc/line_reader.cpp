/*
 * Cuts a socket's byte stream into lines through one buffer, where start_ to end_ marks the bytes
 * not yet consumed. Both public calls use those bytes first and call fill only when none are left,
 * because fill overwrites the buffer. Bytes after a newline stay there for the next call.
 */
#include "ipc/line_reader.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vesk::ipc {

namespace {

int remainingMs(LineReader::Clock::time_point deadline) {
  auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - LineReader::Clock::now()).count();
  // A passed deadline must become 0, as poll takes a negative time-out as no limit.
  return left < 0 ? 0 : static_cast<int>(left);
}

std::string stripCR(std::string s) {
  if (!s.empty() && s.back() == '\r') s.pop_back();
  return s;
}

}  // namespace

bool LineReader::waitReadable() {
  if (start_ < end_) return true;
  return fill(-1) > 0;
}

Result<std::string> LineReader::readLine(size_t limit, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    if (start_ == end_) {
      int ms = remainingMs(deadline);
      if (ms == 0) return fail(Error::timeout("read: i/o timeout"));
      ssize_t n = fill(ms);
      if (n == 0) {
        // At end of stream, bytes already gathered count as a last line.
        if (line.empty()) return fail(Error("EOF", ErrKind::Eof));
        return line;
      }
      if (n < 0) {
        if (n == -2) return fail(Error::timeout("read: i/o timeout"));
        // Undoes fill's offset: errno 104 arrives as -106 and becomes 104 again.
        return fail(Error::fromErrno(static_cast<int>(-n - 2), "read"));
      }
    }
    const char* b = buf_.data() + start_;
    const char* nl = static_cast<const char*>(std::memchr(b, '\n', end_ - start_));
    size_t take = nl ? static_cast<size_t>(nl - b) : end_ - start_;
    line.append(b, take);
    start_ += take + (nl ? 1 : 0);
    // A carriage return that ends the line (or may still turn out to) does not
    // count against the limit.
    size_t counted = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    // With limit 4, "abcd" plus a carriage return passes and "abcde" fails.
    if (counted > limit) return fail(Error("bufio: buffer full"));
    if (nl) return stripCR(std::move(line));
  }
}

ssize_t LineReader::fill(int timeoutMs) {
  start_ = end_ = 0;
  for (;;) {
    struct pollfd p {fd_, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0) {
      if (errno == EINTR) continue;
      return -(errno + 2);
    }
    if (r == 0) return -2;
    ssize_t n = ::recv(fd_, buf_.data(), buf_.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return -(errno + 2);
    }
    end_ = static_cast<size_t>(n);
    return n;
  }
}

}  // namespace vesk::ipc
