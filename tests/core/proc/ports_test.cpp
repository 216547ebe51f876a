/*
 * Checks the helpers that choose a free loopback port, wait for a core to open it and tell whether
 * a tunnel interface is up. The waiting tests play the core's part themselves: a thread or a
 * replaced sleep opens the port, cancels the context or lets the process count as exited, and the
 * returned error must tell these endings apart. Real time is used where a limit is tested, while
 * the pause schedule is checked without sleeping. The tunnel test needs root, because it builds an
 * interface in a namespace of its own.
 */
#include "core/proc/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/format.h"
#include "core/proc/cores.h"
#include "core/proc/netns.h"
#include "core/proc/proc.h"
#include "support/scratch_dir.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;

// Binds a loopback socket and returns it for the caller to close, or -1 if the port is taken,
// which is how the tests find out whether a port is free.
int listenOn(int port, int type = SOCK_STREAM) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(uint16_t(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  // Datagram sockets have no listening state; binding is all they need.
  if (type == SOCK_STREAM) ::listen(fd, 4);
  return fd;
}

TEST(FreePort, GivesALoopbackPortFreeForTcpAndUdp) {
  auto tcp = freePort();
  ASSERT_TRUE(tcp) << tcp.error().message();
  EXPECT_GT(*tcp, 0);
  int fd = listenOn(*tcp);
  EXPECT_GE(fd, 0);
  ::close(fd);

  auto both = freeUDPTCP();
  ASSERT_TRUE(both) << both.error().message();
  // Both sockets are held at the same time: TCP and UDP have separate port spaces, so one number
  // must be free in each.
  int t = listenOn(*both, SOCK_STREAM);
  int u = listenOn(*both, SOCK_DGRAM);
  EXPECT_GE(t, 0);
  EXPECT_GE(u, 0);
  ::close(t);
  ::close(u);
}

TEST(WaitTCP, SucceedsOnceThePortAccepts) {
  auto port = freePort();
  ASSERT_TRUE(port);
  // The port opens after 200 ms, when the first dials have already failed, and stays open for 1 s,
  // well beyond the 150 ms poll step, so a later dial is sure to find it.
  std::thread later([p = *port] {
    std::this_thread::sleep_for(200ms);
    int fd = listenOn(p);
    std::this_thread::sleep_for(1s);
    ::close(fd);
  });
  auto st = waitTCP(Context::background(), strf("127.0.0.1:%d", *port), 5s, [] { return true; });
  later.join();
  EXPECT_TRUE(st) << st.error().message();
}

TEST(WaitTCP, TimesOutRecognisably) {
  auto port = freePort();
  ASSERT_TRUE(port);
  TimePoint t0 = SteadyClock::now();
  auto st = waitTCP(Context::background(), strf("127.0.0.1:%d", *port), 400ms, [] { return true; });
  ASSERT_FALSE(st);
  EXPECT_GE(SteadyClock::now() - t0, 400ms);
  EXPECT_EQ(st.error().message(), "порт не открылся вовремя");
  EXPECT_TRUE(isPortTimeout(st.error()));
  EXPECT_TRUE(st.error().isTimeout());
  // Recognised by identity, also after wrapping; an unrelated time-out is not it.
  EXPECT_TRUE(isPortTimeout(errorf("ядро: %w", st.error())));
  EXPECT_FALSE(isPortTimeout(Error::timeout("порт не открылся вовремя")));
}

TEST(WaitTCP, ReturnsTheContextErrorWhenCancelled) {
  auto port = freePort();
  ASSERT_TRUE(port);
  CancelScope scope(Context::background());
  // Cancels in the middle of the wait. The 10 s limit is far away, so a time-out error here would
  // mean that the context was ignored.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    scope.ctx().cancel();
  });
  auto st = waitTCP(scope.ctx(), strf("127.0.0.1:%d", *port), 10s, [] { return true; });
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCanceled());
}

TEST(WaitTCP, NoticesACoreThatExitedBeforeOpeningItsPort) {
  vesk::testing::ScratchDir dir{vesk::testing::kSharedScratch};
  // The process lives for 0.3 s and never opens a port, so waiting on can bring nothing.
  auto p = startProcAs("xray", dir.script("xray", "sleep 0.3; exit 3"), {}, {}, "", ProcessIdentity{4242, 4242});
  ASSERT_TRUE(p) << p.error().message();
  auto port = freePort();
  ASSERT_TRUE(port);
  // Zero means that the exit has not been reported. It is atomic so that the callback may store it
  // from a thread other than the test's.
  std::atomic<int64_t> exitedAt{0};
  (*p)->Done().subscribe([&] { exitedAt = SteadyClock::now().time_since_epoch().count(); });
  auto st = waitTCP(Context::background(), strf("127.0.0.1:%d", *port), 10s, [&] { return (*p)->Alive(); });
  TimePoint returned = SteadyClock::now();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "процесс завершился");
  EXPECT_TRUE(isProcessExited(st.error()));
  EXPECT_FALSE(isPortTimeout(st.error()));
  ASSERT_NE(exitedAt.load(), 0);
  // Rebuilds the time point from the stored tick count to measure how long waitTCP needed to
  // notice the exit.
  auto lag = returned - TimePoint(Duration(exitedAt.load()));
  // One poll interval (150 ms) plus scheduling, far inside the 10 s limit.
  EXPECT_LT(lag, 1s);
}

// The pauses between dials, as the sleep seam sees them, until the port opens
// after a given number of pauses: short at first, doubling up to the young
// wait's cap while the pauses add up to less than fastFor, then up to the poll
// step, which is the whole pause when the short start is switched off.
TEST(WaitTCP, PausesStartShortAndDoubleUpToThePollStep) {
  struct Case {
    const char* name;
    Duration firstStep, pollEvery, fastFor;
    int opensAfter;
    std::vector<Duration> want;
  };
  // The slow start row shows the rule: 2+4+8 is 14 ms, still below the 20 ms of fastFor, so the
  // fourth pause is held at 8. The sum is then 22, the young cap is lifted and the pauses go 16,
  // 32, 64, 128, then 150 instead of 256. The poll step also bounds the short pauses: 8 becomes 5
  // in the third row, and a first step of 300 becomes 150.
  const std::vector<Case> cases = {
      {"core readiness", 2ms, 150ms, 500ms, 9, {2ms, 4ms, 8ms, 8ms, 8ms, 8ms, 8ms, 8ms, 8ms}},
      {"slow start falls back to the poll step", 2ms, 150ms, 20ms, 9,
       {2ms, 4ms, 8ms, 8ms, 16ms, 32ms, 64ms, 128ms, 150ms}},
      {"poll step below the young cap", 2ms, 5ms, 500ms, 4, {2ms, 4ms, 5ms, 5ms}},
      {"first step above the poll step", 300ms, 150ms, 500ms, 3, {150ms, 150ms, 150ms}},
      {"short start off", 0ms, 150ms, 500ms, 3, {150ms, 150ms, 150ms}},
      {"open at once", 2ms, 150ms, 500ms, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto port = freePort();
    ASSERT_TRUE(port);
    // With opensAfter at 0 the port is open before the call, so the first dial succeeds and no
    // pause may be recorded.
    int listener = c.opensAfter == 0 ? listenOn(*port) : -1;
    std::vector<Duration> slept;
    WaitTCPOptions o;
    o.firstStep = c.firstStep;
    o.pollEvery = c.pollEvery;
    o.fastFor = c.fastFor;
    // Records the pause and returns true at once, so no time really passes. Opening the port
    // inside the chosen pause makes the very next dial succeed, which fixes the number of pauses
    // exactly.
    o.sleep = [&](const Context&, Duration d) {
      slept.push_back(d);
      if (int(slept.size()) == c.opensAfter) listener = listenOn(*port);
      return true;
    };
    auto st = waitTCP(Context::background(), strf("127.0.0.1:%d", *port), 1h, [] { return true; }, o);
    if (listener >= 0) ::close(listener);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(slept, c.want);
  }
}

// A pause the context ends stops the wait with the context's error, and a core
// that exits during the short pauses is noticed at the next one.
TEST(WaitTCP, ShortPausesStillEndOnTheContextAndTheCore) {
  auto port = freePort();
  ASSERT_TRUE(port);
  CancelScope scope(Context::background());
  int pauses = 0;
  WaitTCPOptions o;
  o.sleep = [&](const Context& ctx, Duration) {
    // The third pause cancels the context and returns false, as an interrupted sleep would.
    // Exactly three pauses shows that no further one follows.
    if (++pauses == 3) scope.ctx().cancel();
    return !ctx.done();
  };
  auto st = waitTCP(scope.ctx(), strf("127.0.0.1:%d", *port), 1h, [] { return true; }, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCanceled());
  EXPECT_EQ(pauses, 3);

  int checks = 0;
  o.sleep = [](const Context&, Duration) { return true; };
  // The core counts as alive for three checks and as gone on the fourth. The count of 4 shows that
  // the wait ends there, although the limit is an hour.
  st = waitTCP(Context::background(), strf("127.0.0.1:%d", *port), 1h, [&] { return ++checks < 4; }, o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(isProcessExited(st.error()));
  EXPECT_EQ(checks, 4);
}

TEST(TunUp, FollowsTheInterfaceAndItsUpFlag) {
  vesk::testing::NamedNetns ns("vesk-proc-tun");
  ASSERT_TRUE(ns.ok()) << "needs root for ip netns";
  // A new interface starts out down, so the first check below covers one that exists without its
  // up flag.
  ASSERT_EQ(ns.ip("tuntap add utun233 mode tun"), 0);
  // TunUp looks at the namespace of the calling thread, so it has to run through inside, on a
  // thread that has joined this one.
  EXPECT_FALSE(ns.inside([] { return TunUp("utun233"); })) << "down interface";
  EXPECT_FALSE(ns.inside([] { return TunUp("utun234"); })) << "missing interface";
  EXPECT_FALSE(ns.inside([] { return TunUp(""); }));
  ASSERT_EQ(ns.ip("link set utun233 up"), 0);
  EXPECT_TRUE(ns.inside([] { return TunUp("utun233"); }));
  // The host namespace has no such adapter.
  EXPECT_FALSE(TunUp("utun233"));
}

}  // namespace
}  // namespace vesk::core
