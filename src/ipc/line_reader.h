// The server's side of the line protocol: request lines read from a client's
// connection, buffered, bounded in length and in time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "common/error.h"

namespace vesk::ipc {

class LineReader {
 public:
  using Clock = std::chrono::steady_clock;

  LineReader(int fd, size_t bufSize) : fd_(fd), buf_(bufSize) {}

  // Waits without limit for at least one byte; false at end of stream or failure.
  bool waitReadable();

  // Reads one line without its end-of-line. Fails on time-out, end of stream
  // before any byte, or a line longer than `limit`.
  Result<std::string> readLine(size_t limit, Clock::time_point deadline);

 private:
  // >0 bytes read, 0 end of stream, -2 time-out, other negative: -(errno + 2).
  ssize_t fill(int timeoutMs);

  int fd_;
  std::vector<char> buf_;
  size_t start_ = 0, end_ = 0;
};

}  // namespace vesk::ipc
