// A small line client for the control channel in tests.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>

namespace vesk::testing {

// Sends raw bytes over a stream socket and hands back what arrives one line at a time. Received
// data gathers in `buf_`, which `line` empties before it reads more, and `eof_` records that the
// stream ended or failed. The object owns its descriptor, whether it connected itself or was given
// one, and closes it when destroyed.
class LineClient {
 public:
  explicit LineClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The address is zeroed, so stopping one byte short keeps the terminator.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  explicit LineClient(int fd) : fd_(fd) {}
  ~LineClient() { close(); }
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool send(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
      // into an error instead of a fatal SIGPIPE.
      ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line without its newline; nullopt at end of stream or after `wait`.
  std::optional<std::string> line(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // Fixed once, so data trickling in without a newline cannot stretch the wait.
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      struct pollfd p {fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) {
        eof_ = true;
        return std::nullopt;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // True when the server closed the stream (after any pending lines).
  bool closedByPeer(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    // `line` returns nothing both on timeout and at the end; `eof_` tells them apart. Pending
    // lines are discarded, and `wait` starts afresh for each.
    while (!eof_) {
      if (!line(wait) && !eof_) return false;
    }
    return true;
  }

 private:
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

}  // namespace vesk::testing
