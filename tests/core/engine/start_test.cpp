// The attempt's failures that need no adapter, reached by real faults of a core
// program, in a network namespace of the test's own (nothing leaves loopback).
// The trace endpoint is a local fixture; the waits are shortened.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/config/profiles.h"
#include "core/engine.h"
#include "core/proc/isolated_main.h"
#include "support/scratch_dir.h"
#include "fakes/trace/trace_server.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {

// GoogleTest owns the environment and sets it up before the first test. The variable is there only
// to make the registration run during static initialization.
const auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new vesk::testing::IsolatedNetwork);

// A stand-in core: reads its configuration, writes its pid, then behaves as the
// test asks once its SOCKS port is known.
std::string fakeCore(const std::string& pidFile, const std::string& behaviour) {
  // The behaviour starts at column zero and can use `port`, `cfg` and the imported modules. The
  // pid is written first, so it is on disk before any port opens. The path goes into a quoted
  // Python string unescaped, so it must contain no quote or backslash.
  return "#!/usr/bin/python3\n"
         "import json, os, socket, sys, time\n"
         "cfg = json.load(sys.stdin)\n"
         "port = [i['port'] for i in cfg['inbounds'] if i.get('protocol') == 'socks'][0]\n"
         "open('" + pidFile + "', 'w').write(str(os.getpid()))\n" + behaviour + "\n";
}

// Accepts each connection and closes it without a SOCKS reply. A plain dial to the port succeeds,
// so the core counts as ready, while every probe through it fails; this carries an attempt into
// its server stage.
const char* kRefusingSocks =
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', port))\n"
    "s.listen(64)\n"
    "while True:\n"
    "    c, _ = s.accept()\n"
    "    c.close()\n";

// Runs the engine's own attempt against a scripted core. A test installs the core, connects, lets
// the attempt settle, and then judges it by the published state, the log and whether the core's
// process is gone.
class StartTest : public ::testing::Test {
 protected:
  // build() comes last because it points the engine at the trace server and the CA file made here.
  void SetUp() override {
    ca_ = std::make_unique<fakes::TestCA>();
    caFile_ = ca_->writeCAFile(dir_.path());
    fakes::TraceServer::Options o;
    o.cert = ca_->issue({"localhost"}, {"127.0.0.1"});
    o.behavior.locByIP = {{"127.0.0.1", "RU"}};
    trace_ = std::make_unique<fakes::TraceServer>(std::move(o));
    log_ = logx::Logger::New("", 1 << 20);
    build({});
  }
  // Runs even after a failed ASSERT, so a test that stops halfway still has its engine shut down
  // while the trace server and directory exist.
  void TearDown() override { e_->Shutdown(); }

  // The engine under test, with the given seams (a test that replaces one
  // builds it again before it connects).
  void build(EngineSeams seams) {
    // The old engine goes first, since the new one uses the same core directory and adapter name.
    if (e_) e_->Shutdown();
    Options opt;
    opt.CoreDir = dir_.path() + "/core";
    ::mkdir(opt.CoreDir.c_str(), 0755);
    opt.Log = log_;
    opt.TunName = "vesktest0";
    // The core runs under this user and group, so files it writes itself are obtained through
    // dir_.writable().
    opt.XrayIdentity = std::make_shared<ProcessIdentity>(ProcessIdentity{65534, 65534});
    e_ = Engine::NewEngine(opt, std::move(seams));
    // Each build() sets these waits afresh on the new engine, so a test that needs other values
    // must assign them after build() and before connecting.
    e_->waits.coreReady = 600ms;
    e_->waits.serverKnownDirect = 600ms;
    e_->waits.serverNoDirect = 400ms;
    e_->waits.serverRetry = 50ms;
    setDirectReachable(true);
  }

  // Replaces the endpoints of the current engine, so it can be called between two attempts of one
  // test; the next attempt uses the new list.
  void setDirectReachable(bool reachable) {
    TraceEndpoints ep;
    // A closed port makes the direct exit unknown at once.
    std::string url = reachable ? trace_->url("127.0.0.1") : "https://127.0.0.1:1/cdn-cgi/trace";
    ep.defaultList = {url};
    ep.systemList = {url};
    ep.caFile = caFile_;
    e_->endpoints = ep;
  }
  void installCore(const std::string& text) {
    dir_.write("core/xray", text, 0755);
  }
  // Tests call this before the run and again afterwards, and rely on getting the same path with
  // its contents kept.
  std::string pidFile() { return dir_.writable("core.pid"); }

  ConnectRequest request() {
    ConnectRequest r;
    // An address from a range reserved for documentation, so no real server answers there.
    r.config = vesk::core::testing::minimalProfile("192.0.2.1");
    r.profile = "тест";
    r.exclusions = {std::vector<std::string>{}, std::vector<std::string>{}};
    return r;
  }
  // Connects and waits for the attempt to settle.
  State connectAndSettle(Duration limit = 10s) {
    // May be called twice in one test. The second call starts from a settled error, so it relies
    // on connect() publishing Connecting before it returns; otherwise the earlier result would be
    // taken for the new one.
    auto n = e_->connect(request());
    EXPECT_TRUE(n) << (n ? "" : n.error().message());
    auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      State s = e_->state();
      if (s.Status != EngineStatus::Connecting) return s;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "still connecting: " << toJSON(e_->state()).dump();
    return e_->state();
  }
  bool logHas(const std::string& text) {
    for (const auto& l : log_->Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // A missing or empty file leaves the pid at 0 and yields false, so a core that never started
  // does not pass as gone. Signal 0 only tests for existence, and a process that has exited but
  // was not reaped still exists, so the engine must also have collected it.
  static bool processGone(const std::string& pidFile) {
    std::ifstream f(pidFile);
    pid_t pid = 0;
    f >> pid;
    return pid > 0 && ::kill(pid, 0) != 0;
  }

  // Members are destroyed in reverse order, so the engine goes first and the directory holding its
  // core program and CA file goes last.
  vesk::testing::ScratchDir dir_{vesk::testing::kSharedScratch};
  std::unique_ptr<fakes::TestCA> ca_;
  std::string caFile_;
  std::unique_ptr<fakes::TraceServer> trace_;
  std::shared_ptr<logx::Logger> log_;
  std::shared_ptr<Engine> e_;
};

}  // namespace

// SetUp() creates the core directory but puts no program in it.
TEST_F(StartTest, NoCoreProgram) {
  State s = connectAndSettle();
  EXPECT_EQ(s.Status, EngineStatus::Error);
  ASSERT_TRUE(s.Error);
  EXPECT_EQ(s.Error->Code, "core_missing");
  EXPECT_EQ(s.Error->Message, "не найден файл ядра xray");
}

TEST_F(StartTest, CoreExitingAtStartShowsItsOutput) {
  installCore("#!/bin/sh\necho 'Failed to start: invalid config' >&2\nexit 23\n");
  State s = connectAndSettle();
  ASSERT_TRUE(s.Error);
  EXPECT_EQ(s.Error->Code, "core_start");
  EXPECT_EQ(s.Error->Message, "ядро Xray не запустилось");
  EXPECT_TRUE(logHas("core exit_code=23"));
  EXPECT_TRUE(logHas("core readiness failed code=core_start alive=false"));
  // The program's output follows a header line naming it, so at least two lines must exist before
  // they are indexed.
  auto d = e_->Diagnostics();
  ASSERT_GE(d.size(), 2u);
  EXPECT_EQ(d[0], "— xray —");
  EXPECT_NE(d[1].find("invalid config"), std::string::npos);
}

TEST_F(StartTest, CoreThatNeverListens) {
  // The core stays alive without opening its port, so the 600 ms readiness wait runs out. Its pid
  // must be written within that time, or processGone() has nothing to check. Left alone it would
  // sleep for a minute, so its absence shows that the engine ended it.
  installCore(fakeCore(pidFile(), "time.sleep(60)"));
  State s = connectAndSettle();
  ASSERT_TRUE(s.Error);
  EXPECT_EQ(s.Error->Code, "core_start_timeout");
  EXPECT_TRUE(processGone(pidFile()));
}

TEST_F(StartTest, ServerDownWithTheDirectExitKnownOrNot) {
  installCore(fakeCore(pidFile(), kRefusingSocks));
  State s = connectAndSettle();
  ASSERT_TRUE(s.Error);
  EXPECT_EQ(s.Status, EngineStatus::Error);
  EXPECT_EQ(s.Error->Code, "server_unreachable");
  EXPECT_FALSE(s.Error->Message.empty());
  EXPECT_TRUE(logHas("прямой выход 127.0.x.x (RU)"));
  EXPECT_TRUE(processGone(pidFile()));

  // The same core fails the same way, but with the direct exit unknown too the failure is now
  // reported as a missing network instead of an unreachable server.
  setDirectReachable(false);
  s = connectAndSettle();
  ASSERT_TRUE(s.Error);
  EXPECT_EQ(s.Status, EngineStatus::Offline);
  EXPECT_EQ(s.Error->Code, "no_internet");
  EXPECT_EQ(s.Error->Message, "нет доступа в интернет");
  EXPECT_TRUE(logHas("прямой выход не определён"));
}

TEST_F(StartTest, DisconnectDuringTheServerLoopLeavesNoProcess) {
  // Long enough that the server loop cannot run out by itself before Disconnect() interrupts it.
  e_->waits.serverKnownDirect = 60s;
  installCore(fakeCore(pidFile(), kRefusingSocks));
  ASSERT_TRUE(e_->connect(request()));
  for (int i = 0; i < 500 && e_->state().Stage != EngineStage::Server; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(e_->state().Stage, EngineStage::Server);
  // With 50 ms pauses between probes, this lets the loop get past its first one.
  std::this_thread::sleep_for(200ms);
  auto started = SteadyClock::now();
  e_->Disconnect();
  EXPECT_LT(SteadyClock::now() - started, 5s);
  State s = e_->state();
  EXPECT_EQ(s.Status, EngineStatus::Idle);
  // An attempt ended by the user is not a failure, so no error may remain.
  EXPECT_FALSE(s.Error);
  EXPECT_TRUE(processGone(pidFile()));
  EXPECT_TRUE(logHas("cleanup stage=xray done_ms="));
}

// A pause between server probes is long by design; a change of the physical
// network ends it, since the probe that just failed may pass on the new network.
TEST_F(StartTest, ANetworkChangeEndsTheServerRetryPause) {
  std::function<void()> changed;
  std::mutex mu;
  EngineSeams seams;
  // Called from the attempt, hence the lock. No watch object is handed back; the stored callback
  // is all the test needs to imitate a network change.
  seams.netWatchStarter = [&](std::function<void()> onChange) -> std::unique_ptr<platform::NetWatch> {
    std::lock_guard g(mu);
    changed = std::move(onChange);
    return nullptr;
  };
  build(std::move(seams));
  // With both waits at an hour, neither the end of the loop nor the next scheduled probe can be
  // mistaken for the effect of the change.
  e_->waits.serverKnownDirect = 1h;
  e_->waits.serverRetry = 1h;
  const std::string accepts = dir_.writable("accepts");
  installCore(fakeCore(pidFile(),
                       std::string("s = socket.socket()\n"
                                   "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                                   "s.bind(('127.0.0.1', port))\n"
                                   "s.listen(64)\n"
                                   "while True:\n"
                                   "    c, _ = s.accept()\n"
                                   "    open('") +
                           accepts + "', 'a').write('x')\n    c.close()\n"));
  // The core appends one "x" per accepted connection, so the length of the file is the number of
  // connections. A file not yet there counts as zero.
  auto probes = [&] {
    std::ifstream f(accepts);
    std::string s;
    f >> s;
    return s.size();
  };
  ASSERT_TRUE(e_->connect(request()));
  // The readiness dial and the first server probe both reach the core.
  for (int i = 0; i < 1000 && e_->state().Stage != EngineStage::Server; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(e_->state().Stage, EngineStage::Server);
  std::this_thread::sleep_for(300ms);
  const size_t before = probes();
  ASSERT_GE(before, 1u) << "the first server probe never reached the core";
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(probes(), before) << "the pause is an hour: no further probe without a change";
  {
    // The callback runs with the lock held, so it must not call the watch starter on this thread,
    // which takes the same lock.
    std::lock_guard g(mu);
    ASSERT_TRUE(changed) << "the attempt task watches no network";
    changed();
  }
  for (int i = 0; i < 1000 && probes() <= before; ++i) std::this_thread::sleep_for(10ms);
  // Exactly one more: the probe fails again and the loop goes back into an hour's pause, still in
  // the server stage.
  EXPECT_EQ(probes(), before + 1) << "the network change did not end the pause";
  EXPECT_EQ(e_->state().Stage, EngineStage::Server);
  e_->Disconnect();
  EXPECT_TRUE(processGone(pidFile()));
}
