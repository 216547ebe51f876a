// Network namespaces for tests: a named one (ip netns) whose interfaces a test
// builds with `ip`, and code run inside it on a thread of its own, or a fresh
// one for the calling thread so that nothing a test sends can leave loopback.
#pragma once

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace vesk::testing {

inline int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// Brings "lo" up in the calling thread's namespace.
inline bool loopbackUp() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq r{};
  std::strcpy(r.ifr_name, "lo");
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &r) == 0;
  r.ifr_flags |= IFF_UP;
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &r) == 0;
  ::close(fd);
  return ok;
}

// Moves the calling thread (and the threads and processes it starts later) into
// a new network namespace with only loopback.
inline bool enterIsolatedNetns() { return ::unshare(CLONE_NEWNET) == 0 && loopbackUp(); }

class NamedNetns {
 public:
  explicit NamedNetns(const std::string& prefix)
      : name_(prefix + "-" + std::to_string(::getpid())) {
    sh("ip netns del " + name_);
    ok_ = sh("ip netns add " + name_) == 0 && ip("link set lo up") == 0;
  }
  ~NamedNetns() {
    if (ok_) sh("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int ip(const std::string& args) const { return sh("ip -n " + name_ + " " + args); }

  // Runs fn on a thread that has joined this namespace; returns its result.
  template <class F>
  auto inside(F fn) const -> decltype(fn()) {
    decltype(fn()) result{};
    std::thread t([&] {
      int fd = ::open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();
      ::close(fd);
      result = fn();
    });
    t.join();
    return result;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

}  // namespace vesk::testing
