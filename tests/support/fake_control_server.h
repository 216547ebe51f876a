// A stand-in for the service's control socket: a unix listener whose connections
// say whatever the test scripts, in the control channel's line format.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/unix_client.h"
#include "support/unix_listener.h"

namespace vesk::testing {

class FakeControlServer {
 public:
  // One accepted connection as the script sees it.
  class Session {
   public:
    Session(FakeControlServer& server, int fd) : server_(server), conn_(fd) {}
    // Reads the next request line and records it; nullopt at end of stream.
    std::optional<std::string> request(std::chrono::milliseconds wait = std::chrono::seconds(5)) {
      auto l = conn_.line(wait);
      if (l) {
        std::lock_guard lock(server_.mu_);
        server_.requests_.push_back(*l);
      }
      return l;
    }
    // Writes one line (the newline is added).
    bool send(const std::string& line) { return conn_.send(line + "\n"); }
    // Keeps the connection open until the client closes it or the server stops.
    void holdUntilClosed() { conn_.closedByPeer(std::chrono::hours(1)); }
    int fd() const { return conn_.fd(); }

   private:
    FakeControlServer& server_;
    LineClient conn_;
  };
  using Script = std::function<void(Session&)>;

  FakeControlServer(const std::string& path, Script script) : path_(path), script_(std::move(script)) {
    fd_ = listenUnix(path, 8);
    if (::pipe2(stop_, O_CLOEXEC) != 0) stop_[0] = stop_[1] = -1;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeControlServer() {
    stopping_ = true;
    if (stop_[1] >= 0) (void)!::write(stop_[1], "x", 1);
    acceptor_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : sessions_) t.join();
    if (fd_ >= 0) ::close(fd_);
    for (int p : stop_)
      if (p >= 0) ::close(p);
    ::unlink(path_.c_str());
  }
  FakeControlServer(const FakeControlServer&) = delete;
  FakeControlServer& operator=(const FakeControlServer&) = delete;

  bool listening() const { return fd_ >= 0; }
  int accepted() const { return accepted_; }
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    while (!stopping_ && fd_ >= 0) {
      struct pollfd p[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) continue;
      if (p[1].revents) return;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++accepted_;
      {
        std::lock_guard lock(mu_);
        open_.push_back(c);
      }
      sessions_.emplace_back([this, c] {
        Session s(*this, c);
        script_(s);
        std::lock_guard lock(mu_);
        std::erase(open_, c);
      });
    }
  }

  std::string path_;
  Script script_;
  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> open_;
  std::vector<std::thread> sessions_;
  std::thread acceptor_;
};

}  // namespace vesk::testing
