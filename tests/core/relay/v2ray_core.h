// A real core for the relay's integration tests: Debian's v2ray with a SOCKS5
// inbound (password auth, UDP, loopback relay address) and a DNS inbound, both
// on loopback. Everything it proxies is sent to the test's own targets, so no
// byte leaves the machine. Stopped by PID when the object goes.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "fakes/core/fake_core.h"
#include "support/scratch_dir.h"

namespace vesk::core::testing {

// A plain TCP and UDP endpoint on one loopback port. TCP: writes its name and a
// newline, echoes (after delayMs when the bytes start with "slow"), and when the
// client ends its side writes name + "-end" and closes. UDP: answers
// name + "|" + payload, after delayMs when the payload starts with "slow".
class EchoTarget {
 public:
  explicit EchoTarget(std::string name, int delayMs = 300);
  ~EchoTarget();
  uint16_t port() const { return port_; }
  struct impl;

 private:
  std::unique_ptr<impl> d_;
  uint16_t port_ = 0;
};

class V2rayCore {
 public:
  // Proxied traffic goes to `target`, DNS to `dns` (a fake core's DNS port).
  V2rayCore(const std::string& user, const std::string& pass, uint16_t target, uint16_t dns);
  ~V2rayCore();
  bool ready() const { return ready_; }
  uint16_t socksPort() const { return socks_; }
  uint16_t dnsPort() const { return dns_; }
  const std::string& log() const { return logPath_; }

  static bool available();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  uint16_t socks_ = 0;
  uint16_t dns_ = 0;
  vesk::testing::ScratchDir dir_{vesk::testing::ScratchDir::Options{.prefix = "vesk-relay-v2ray"}};
  std::string logPath_;
};

}  // namespace vesk::core::testing
