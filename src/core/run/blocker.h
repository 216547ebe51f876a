// A blocking adapter: while the tunnel is down and the kill switch is on, a
// sing-box that lets nothing out but the servers (or cuts off only the chosen
// programs), with the system resolver pointed at it.
#pragma once

#include <functional>
#include <memory>

#include "core/netctl/system_dns.h"
#include "core/proc/proc.h"

namespace vesk::core {

struct blocker {
  std::shared_ptr<systemDNSLease> dnsLease;
  std::shared_ptr<Proc> p;
  std::function<void()> routed;

  void stop();
  static void stop(const std::shared_ptr<blocker>& b) {
    if (b) b->stop();
  }
};

}  // namespace vesk::core
