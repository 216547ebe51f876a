// Buffered, bounded reading of newline-ended lines from a stream socket or pipe,
// each line under a deadline. The line ends are dropped ("\n", and a "\r" before
// it). A line longer than the limit ends the reading with "bufio: buffer full"
// whether or not its newline has arrived, so a peer can never make the reader hold
// more than one limit's worth of one line.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vesk::platform {

struct LineReaderOptions {
  // The longest line accepted, in bytes without the newline.
  size_t maxLine = 0;
  // Whether a "\r" ending the line counts against maxLine.
  bool countCR = true;
  // A last line that the end of the stream cuts short is returned as a line;
  // otherwise any end of the stream is the error "EOF".
  bool keepUnterminated = false;
  // Names the operation in errors: "<op>: i/o timeout", "<op>: <errno text>".
  std::string op = "read";
  // Bytes asked for per read.
  size_t chunk = 65536;
  // The clock deadlines are measured by.
  std::function<TimePoint()> now = [] { return SteadyClock::now(); };
};

class LineReader {
 public:
  // Reads from fd, which stays the caller's.
  LineReader(int fd, LineReaderOptions opt);

  // Waits without a deadline until at least one byte is buffered; false at the
  // end of the stream or on an error. The owner ends this wait by shutting the
  // socket down.
  bool waitReadable();
  // The same wait, given up (false) once the deadline has passed.
  bool waitReadable(TimePoint deadline);
  // One line without its line end. Errors: the deadline passing (a time-out), the
  // end of the stream (kind Eof), a line over the limit, a read error.
  Result<std::string> readLine(TimePoint deadline);
  // The room the buffer holds now, read or not.
  size_t capacity() const { return buf_.capacity(); }

 private:
  // >0 bytes read, 0 end of stream, -1 time-out (timeoutMs passed), -2 error (err_).
  ssize_t fill(int timeoutMs);
  bool overLimit(size_t from, size_t to) const;
  // Empties the buffer once everything in it has been read.
  void drained();

  int fd_;
  LineReaderOptions opt_;
  std::vector<char> chunk_;
  std::string buf_;
  size_t head_ = 0;     // start of the unread part of buf_
  size_t scanned_ = 0;  // bytes after head_ known to hold no newline
  int err_ = 0;
};

}  // namespace vesk::platform
