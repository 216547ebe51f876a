// Teardown of a session: the fixed order of its stages, their timing lines, the
// watchdog for a slow stage, and that a second call releases nothing twice.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "core/proc/proc.h"
#include "core/session/session.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {

// The Xray label runs only as an unprivileged user; sing-box as the service.
std::shared_ptr<Proc> shell(const char* label, const std::string& script) {
  std::optional<ProcessIdentity> id;
  if (std::string(label) == kLabelXray) id = ProcessIdentity{65534, 65534};
  auto p = startProcAs(label, "/bin/sh", {"-c", script}, {}, "", id);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

// The stage lines of the log, without their time stamps and durations.
std::vector<std::string> stageLines(const std::shared_ptr<logx::Logger>& log) {
  std::vector<std::string> out;
  static const std::regex re("cleanup stage=(\\w+) (start|done_ms|waiting_ms)");
  for (const auto& l : log->Lines()) {
    std::smatch m;
    if (std::regex_search(l, m, re)) out.push_back(m[1].str() + " " + m[2].str());
  }
  return out;
}

}  // namespace

TEST(SessionStop, StagesRunInOrderEvenWithNothingStarted) {
  auto s = std::make_shared<session>();
  s->log = logx::Logger::New("", 1 << 20);
  int routedCalls = 0;
  s->routed = [&] { ++routedCalls; };
  s->stop();
  EXPECT_EQ(routedCalls, 1);
  EXPECT_EQ(stageLines(s->log),
            (std::vector<std::string>{"routes start", "routes done_ms", "tun start", "tun done_ms", "dns start",
                                      "dns done_ms", "xray start", "xray done_ms", "relay start", "relay done_ms",
                                      "retired start", "retired done_ms"}));
  // The route hook is forgotten after use; the other stages log again.
  s->stop();
  EXPECT_EQ(routedCalls, 1);
  EXPECT_EQ(stageLines(s->log).size(), 22u);
}

TEST(SessionStop, ResolverRestoredAfterTheAdapterAndBeforeTheCore) {
  auto s = std::make_shared<session>();
  s->log = logx::Logger::New("", 1 << 20);
  s->watchdogAfter = 300ms;
  // A sing-box that ignores the termination signal holds the "tun" stage for its
  // whole grace period.
  s->sb = shell("sing-box", "trap '' TERM; echo ready; while :; do sleep 0.05; done");
  // The signal must find the trap in place.
  for (int i = 0; i < 400 && s->sb->Out.Lines().empty(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(s->sb->Out.Lines().empty());
  s->xray = shell(kLabelXray, "exec sleep 30");
  std::atomic<int> leaseStops{0};
  bool sbGoneAtLease = false, xrayAliveAtLease = false;
  auto sb = s->sb, xray = s->xray;
  s->dnsLease = std::make_shared<systemDNSLease>("State:/Network/Service/VESK-DNS-test/DNS",
                                                 std::make_shared<Event>(), [&](systemDNSLease&) {
                                                   ++leaseStops;
                                                   sbGoneAtLease = !sb->Alive();
                                                   xrayAliveAtLease = xray->Alive();
                                                 });
  auto started = SteadyClock::now();
  s->stop();
  EXPECT_GE(SteadyClock::now() - started, 3900ms);
  EXPECT_EQ(leaseStops, 1);
  EXPECT_TRUE(sbGoneAtLease);
  EXPECT_TRUE(xrayAliveAtLease);
  EXPECT_FALSE(xray->Alive());
  EXPECT_FALSE(s->dnsLease);
  auto lines = stageLines(s->log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "tun waiting_ms"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "dns waiting_ms"), 0);
  EXPECT_EQ(lines[1], "tun waiting_ms");

  // A second stop signals nothing again and closes no lease twice.
  started = SteadyClock::now();
  s->stop();
  EXPECT_LT(SteadyClock::now() - started, 1s);
  EXPECT_EQ(leaseStops, 1);
}

TEST(SessionStop, RetiredCoresAreWaitedFor) {
  auto s = std::make_shared<session>();
  std::atomic<bool> stopped{false};
  s->retired.go([&](const Context&) {
    std::this_thread::sleep_for(100ms);
    stopped = true;
  });
  s->stop();
  EXPECT_TRUE(stopped);
}
