// One live connection's resources: the two outside programs, the loopback relay
// between them when the connection may switch servers, the adapter's mode
// control and the system resolver lease. `stop` is the only way they are
// released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/task_group.h"
#include "core/netctl/system_dns.h"
#include "core/netctl/tun_mode.h"
#include "core/probe/probe.h"
#include "core/proc/proc.h"
#include "logx/logger.h"

namespace vesk::core {

class localRelay;

// Who writes a session's fields, and on which task: `start` fills a new session
// on the attempt task before it returns it; from then on the supervising loop
// (the same attempt task) owns it. A fast switch changes `xray`, the ports,
// `proxy`, `expect`, `config`, `profile` and `attempt` on that task as well
// (finishSwitch, switchFailed under the engine's state lock, and
// unregisterFast under the switchboard's lock); the switch's preparation task
// reads only its snapshot (user, password, own exits). `stop` may run on any
// task and is serialised by stopMu_.
struct session {
  session();
  ~session();
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  std::shared_ptr<logx::Logger> log;
  std::shared_ptr<localRelay> relay;
  // Cores replaced by a fast switch, being stopped; the teardown waits for them.
  TaskGroup retired;
  nlohmann::json config;
  std::string profile;
  int64_t attempt = 0;
  std::string fastKey;
  std::vector<std::string> bootstrapHosts;
  std::shared_ptr<Proc> xray;
  std::shared_ptr<Proc> sb;
  int socksPort = 0;
  int dnsPort = 0;
  std::string user;
  std::string pass;
  Trace proxy;
  Trace direct;
  // The direct exit of the other address family, when it was learnt too.
  Trace directOther;
  std::vector<std::string> expect;
  std::function<void()> routed;
  std::shared_ptr<tunMode> mode;
  std::shared_ptr<systemDNSLease> dnsLease;

  // The waits of the teardown's watchdog; the engine passes its own.
  Duration watchdogAfter = std::chrono::seconds(3);
  std::string tunName;

  // Releases everything in a fixed order, logging each stage's timing.
  void stop();
  static void stop(const std::shared_ptr<session>& s) {
    if (s) s->stop();
  }

  DirectExits directs() const { return {.first = direct, .other = directOther}; }

  // Where sing-box sends: the relay's ports when there is one, else the core's.
  int tunSocksPort() const;
  int tunDNSPort() const;

  // The adapter's mode operations.
  TunSession tun() const;
  bool enterLost();
  Status leaveLost();

  // False when the lease has ended (true without a lease).
  bool dnsAlive() const { return !dnsLease || dnsLease->Alive(); }

 private:
  void stage(const char* name, const std::function<void()>& action);
  std::mutex stopMu_;
};

}  // namespace vesk::core
