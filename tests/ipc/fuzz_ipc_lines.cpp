// A hostile client's byte stream as the server reads it: split into lines on a
// connection, each line bounded, each decoded as a request. Whatever the bytes
// and wherever the reads split them, the reader must hand out exactly the lines
// that were sent (without their line ends), refuse a line past the limit, and
// never crash.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/protocol.h"
#include "platform/line_reader.h"

namespace {

struct Expected {
  std::string line;
  bool tooLong = false;
};

// What the reader must return for `in`, in order, given the limit: every
// line-feed-terminated line without its line feed and one carriage return
// before it; a last line without a line feed as it is. A line counts against
// the limit without a trailing carriage return.
std::vector<Expected> splitLines(std::string_view in, size_t limit) {
  std::vector<Expected> out;
  size_t start = 0;
  while (start < in.size()) {
    size_t nl = in.find('\n', start);
    bool terminated = nl != std::string_view::npos;
    std::string line(in.substr(start, (terminated ? nl : in.size()) - start));
    size_t counted = line.size() - (!line.empty() && line.back() == '\r' ? 1 : 0);
    if (counted > limit) {
      out.push_back({"", true});
      return out;
    }
    if (terminated && !line.empty() && line.back() == '\r') line.pop_back();
    out.push_back({line, false});
    if (!terminated) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Two bytes choose the line limit and the read buffer's size, so that lines
  // straddle reads and the limit is reached in every position.
  if (size < 2 || size > 65536) return 0;
  const size_t limit = 1 + data[0] % 64;
  const size_t bufSize = 1 + data[1] % 16;
  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  for (size_t off = 0; off < in.size();) {
    ssize_t n = ::send(sv[1], in.data() + off, in.size() - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(sv[1]);

  const auto want = splitLines(in, limit);
  // Configured as the server configures it.
  vesk::platform::LineReader reader(
      sv[0], {.maxLine = limit, .countCR = false, .keepUnterminated = true, .op = "read", .chunk = bufSize});
  size_t i = 0;
  // The server's loop: wait for a byte, read a line, decode it; a failed read
  // ends the connection.
  while (reader.waitReadable()) {
    auto line = reader.readLine(vesk::SteadyClock::now() + std::chrono::seconds(10));
    if (i >= want.size()) std::abort();
    if (!line) {
      if (!want[i].tooLong || line.error().message() != "bufio: buffer full") std::abort();
      ++i;
      break;
    }
    if (want[i].tooLong || *line != want[i].line) std::abort();
    ++i;
    (void)vesk::ipc::decodeRequest(*line);
  }
  if (i != want.size()) std::abort();
  ::close(sv[0]);
  return 0;
}
