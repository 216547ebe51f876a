// Server measurement in process: the job with its own core (the fake Xray core of
// tests/fakes/xray behind a TunnelServer), the HTTPS trace endpoint, all in a
// network namespace of the test's own. The "servers" are loopback addresses from
// documentation ranges; the trace endpoint reports the caller's address and a
// country per address, so a server's exit differs from the user's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "common/format.h"
#include "core/config/xray.h"
#include "core/engine.h"
#include "core/proc/isolated_main.h"
#include "support/scratch_dir.h"
#include "fakes/trace/trace_server.h"
#include "fakes/xray/tunnel.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;
using nlohmann::json;
using fakes::TunnelServer;

namespace {

// The initializer runs before main, which is how the environment gets registered in time; the
// pointer is kept only to have something to initialize. GoogleTest owns the object and deletes it.
// It sets environments up before any suite, so the addresses added in SetUpTestSuite go into the
// isolated network and not the host's.
const auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new vesk::testing::IsolatedNetwork);

// A direct request to a local address leaves from that same address, so the endpoint sees the user
// as 192.0.2.10. A server placed here therefore has the user's own exit.
constexpr const char* kTraceAddr = "192.0.2.10";  // the trace endpoint, and the user's own exit
constexpr const char* kNL = "198.51.100.20";
constexpr const char* kDE = "198.51.100.30";
constexpr const char* kNLLower = "198.51.100.50";  // an NL exit the endpoint reports in lower case
constexpr const char* kDead = "198.51.100.40";  // an address where nothing listens
constexpr const char* kNowhere = "127.0.0.9";   // no trace endpoint here: the direct probe fails
constexpr const char* kTraceName = "trace.vesk.test";
constexpr uint32_t kNobody = 65534;

// The explicit json::array calls matter: nlohmann::json turns a braced list of string-keyed pairs
// into an object, and outbounds, vnext and users have to stay arrays even with one element.
json profileFor(const std::string& address, int port, const std::string& remarks = "check") {
  return {{"remarks", remarks},
          {"outbounds",
           json::array({{{"tag", "proxy"},
                         {"protocol", "vless"},
                         {"settings",
                          {{"vnext", json::array({{{"address", address},
                                                   {"port", port},
                                                   {"users", json::array({{{"id", "b831381d-6324-4d53-ad4f-8cda48b30811"},
                                                                           {"encryption", "none"}}})}}})}}}}})}};
}

// A profile the builder refuses: no server at all.
json stubProfile() { return {{"remarks", "stub"}, {"outbounds", json::array({{{"protocol", "freedom"}}})}}; }

// Returns stdout and stderr together and drops the exit status. A command that fails adds its
// error text, which still compares equal as long as it fails the same way each time.
std::string capture(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// The full state of a running job. Comparing against it with == also proves that no time, country
// or code is left over from an earlier result.
MeasureState checking() {
  MeasureState m;
  m.Status = kMeasureChecking;
  return m;
}

// Signal 0 delivers nothing and just looks the pid up. A zombie still counts as present, so this
// holds only once the process has been reaped as well as killed. EPERM means it exists under
// another user. The pid > 0 guard keeps kill from addressing a process group.
bool processGone(int pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

// Wall clock, because it is compared with CheckedAt; waiting loops use SteadyClock instead.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fixture for jobs run on a real Engine. The CA and the trace endpoint are made once for the
// suite, while each test gets its own scratch directory, fake core and engine. Tests usually
// adjust measureTimes, start a job, poll it to the end and then read the core's journal to see
// what was started and whether it is gone.
class Measure : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The addresses must be on the loopback device before anything binds to them, so this comes
    // ahead of the trace server.
    for (const char* a : {kTraceAddr, kNL, kDE, kDead, kNLLower})
      ASSERT_EQ(vesk::testing::sh(strf("ip addr add %s/32 dev lo", a)), 0) << a;
    sharedCa = new fakes::TestCA;
    fakes::TraceServer::Options o;
    o.bindAddr = kTraceAddr;
    // The certificate names the host used in the URL, so the TLS check against the CA file passes
    // whichever address the name is mapped to.
    o.cert = sharedCa->issue({kTraceName}, {kTraceAddr});
    o.behavior.locByIP = {{kNL, "NL"}, {kDE, "DE"}, {kNLLower, "nl"}};
    o.behavior.defaultLoc = "RU";
    traceServer = new fakes::TraceServer(o);
  }
  static void TearDownTestSuite() {
    // Reverse order of the setup: the server that is bound to an address goes before the address
    // does.
    delete traceServer;
    delete sharedCa;
    for (const char* a : {kTraceAddr, kNL, kDE, kDead, kNLLower}) vesk::testing::sh(strf("ip addr del %s/32 dev lo", a));
  }

  void SetUp() override {
    caFile_ = sharedCa->writeCAFile(dir_.path());
    // The core runs as kNobody, not as the test's user, so its journal needs a place that user can
    // write to.
    journal_ = dir_.writable("journal.json");
    ::symlink(VESK_FAKE_XRAY, dir_.file("xray").c_str());
    // The fake core's settings lie beside its link in CoreDir and tell it where to write the
    // journal that journal() reads.
    dir_.write("xray.fake.json", json{{"journal", journal_}}.dump());
    engine_ = newEngine(true);
  }

  // An attempt task that starts nothing and holds until it is stopped.
  static EngineSeams holdingAttempt() {
    // With the attempt replaced, connect leaves the engine busy for as long as a test needs,
    // without a second core that could write to the journal.
    EngineSeams seams;
    seams.runOverride = [](const AttemptRequest& r) {
      while (!r.ctx.done()) r.ctx.sleepFor(1s);
    };
    return seams;
  }

  // Builds an engine on the scratch directory with short limits. They are plain fields set after
  // construction, so a test can still change one before it calls StartMeasure. Without identity,
  // XrayIdentity stays unset, which the probe start test relies on.
  std::shared_ptr<Engine> newEngine(bool identity, bool directReachable = true, EngineSeams seams = {}) {
    Options o;
    o.CoreDir = dir_.path();
    o.Log = logx::Logger::New("", 1 << 20);
    if (identity) o.XrayIdentity = std::make_shared<ProcessIdentity>(ProcessIdentity{kNobody, kNobody});
    auto e = Engine::NewEngine(o, std::move(seams));
    e->endpoints = endpoints(directReachable);
    // Longer than the stages together: 3 s + 3 s + 3 s + 0.5 s is 9.5 s, so a stage that hangs
    // meets its own limit before the job's, and the code names the stage.
    e->measureTimes.job = 10s;
    e->measureTimes.directProbe = 3s;
    e->measureTimes.coreReady = 3s;
    e->measureTimes.socksProbe = 3s;
    e->measureTimes.coreGrace = 500ms;
    return e;
  }

  // The user's own probe reaches the endpoint only when directReachable; the
  // core's requests name the endpoint, which only the servers can resolve.
  TraceEndpoints endpoints(bool directReachable) const {
    TraceEndpoints ep;
    const std::string url = traceServer->url(kTraceName);
    ep.defaultList = {url, url};
    ep.systemList = ep.defaultList;
    ep.caFile = caFile_;
    ep.resolve = {strf("%s:%d:%s", kTraceName, traceServer->port(), directReachable ? kTraceAddr : kNowhere)};
    return ep;
  }

  // The map is the server's own name lookup, which lets a tunnelled request for kTraceName reach
  // the endpoint. EXPECT is used because ASSERT needs a function that returns void.
  std::unique_ptr<TunnelServer> server(const char* addr, TunnelServer::Mode mode = TunnelServer::Mode::Carry) {
    auto s = std::make_unique<TunnelServer>(addr, mode, std::map<std::string, std::string>{{kTraceName, kTraceAddr}});
    EXPECT_TRUE(s->ok()) << addr;
    return s;
  }

  // Polls until the job has finished.
  static MeasureState finished(const std::shared_ptr<Engine>& e) {
    // Above the longest job limit used here, 30 s. If a job still does not end, the "checking"
    // state is returned and the caller's assertions fail instead of the test hanging.
    const auto until = SteadyClock::now() + 40s;
    for (;;) {
      MeasureState m = e->MeasureStatus();
      if (m.Status != kMeasureChecking || SteadyClock::now() > until) return m;
      std::this_thread::sleep_for(10ms);
    }
  }

  // Starts a job on engine_ and waits for its result. A refused start is recorded as a failure and
  // gives an empty state, so the caller's own checks fail too.
  MeasureState measure(const json& profile, const std::vector<std::string>& expect = {}) {
    auto started = engine_->StartMeasure(profile, expect);
    EXPECT_TRUE(started) << (started ? "" : started.error().message());
    if (!started) return {};
    EXPECT_EQ(*started, checking());
    return finished(engine_);
  }

  // Null means the file is not there, which tests take as "no core was started". Broken JSON gives
  // a discarded value instead of an exception; that is neither null nor an object, so both kinds
  // of check catch it.
  json journal() const {
    std::ifstream in(journal_);
    if (!in) return nullptr;
    return json::parse(in, nullptr, false);
  }

  static fakes::TestCA* sharedCa;
  static fakes::TraceServer* traceServer;
  // Members are destroyed in reverse order, so engine_ is let go first, while the directory with
  // its core and CA file still exists.
  vesk::testing::ScratchDir dir_{vesk::testing::kSharedScratch};
  std::string caFile_, journal_;
  std::shared_ptr<Engine> engine_;
};

fakes::TestCA* Measure::sharedCa = nullptr;
fakes::TraceServer* Measure::traceServer = nullptr;

}  // namespace

// "status" is written even when empty, unlike the other keys, so a reader can count on it.
TEST_F(Measure, StatusBeforeAnyJobIsEmpty) {
  EXPECT_EQ(engine_->MeasureStatus(), MeasureState{});
  EXPECT_EQ(toJSON(engine_->MeasureStatus()).dump(), R"({"status":""})");
}

// Compares the dumped text because key order is part of the format; a default nlohmann::json
// object would sort its keys and put "checkedAt" first. It has a suite name of its own since
// GoogleTest does not allow TEST and TEST_F to share one.
TEST(MeasureJSON, KeysInOrderAndEmptyOnesLeftOut) {
  EXPECT_EQ(toJSON(MeasureState{"available", 123, "NL", 1700000000123, ""}).dump(),
            R"({"status":"available","milliseconds":123,"country":"NL","checkedAt":1700000000123})");
  EXPECT_EQ(toJSON(MeasureState{"error", 0, "", 1700000000123, "cancelled"}).dump(),
            R"({"status":"error","checkedAt":1700000000123,"code":"cancelled"})");
  EXPECT_EQ(toJSON(checking()).dump(), R"({"status":"checking"})");
}

TEST_F(Measure, OutcomesOfFinishedJobs) {
  struct Case {
    const char* name;
    const char* server;  // where the profile's server is
    // When false, no server is created and the port keeps its filler value; nothing listens at
    // kDead on any port.
    bool listening;      // whether a server runs there
    TunnelServer::Mode mode;
    bool directReachable;
    std::vector<std::string> expect;
    const char* status;
    const char* code;
    const char* country;
    // These two limits decide the code when a server hangs. With 500 ms against a 10 s job the
    // probe gives up first and the server is unreachable; with 30 s against 1200 ms the job is cut
    // off and the code is cancelled.
    Duration socksProbe = 3s;
    Duration job = 10s;
  };
  using M = TunnelServer::Mode;
  // The rows also fix which rule wins. A server at kTraceAddr reports "RU", which {"RU"} allows,
  // yet its address equals the user's own, so the exit is unconfirmed. When the direct probe fails
  // there is no address to compare, and only a matching expected country can confirm the exit.
  const std::vector<Case> cases = {
      {"live NL", kNL, true, M::Carry, true, {}, kMeasureAvailable, "", "NL"},
      {"expected countries cleaned", kNL, true, M::Carry, true, {" nl ", "x"}, kMeasureAvailable, "", "NL"},
      {"second of several expected", kDE, true, M::Carry, true, {"NL", "DE"}, kMeasureAvailable, "", "DE"},
      {"exit not expected", kNL, true, M::Carry, true, {"de"}, kMeasureError, kMeasureUnexpectedExit, ""},
      // The attempt's rule: letter case never counts, and the country is shown
      // as the probe read it (its two letters in upper case).
      {"expected exit reported in lower case", kNLLower, true, M::Carry, true, {"NL"}, kMeasureAvailable, "", "NL"},
      {"other exit reported in lower case", kNLLower, true, M::Carry, true, {"DE"}, kMeasureError,
       kMeasureUnexpectedExit, ""},
      {"exit is the user's own", kTraceAddr, true, M::Carry, true, {}, kMeasureError, kMeasureExitUnconfirmed, ""},
      {"own exit even in an expected country", kTraceAddr, true, M::Carry, true, {"RU"}, kMeasureError,
       kMeasureExitUnconfirmed, ""},
      {"own exit unknown, nothing expected", kNL, true, M::Carry, false, {}, kMeasureError, kMeasureExitUnconfirmed,
       ""},
      {"own exit unknown, country expected", kNL, true, M::Carry, false, {"NL"}, kMeasureAvailable, "", "NL"},
      {"own exit unknown, other country", kNL, true, M::Carry, false, {"DE"}, kMeasureError, kMeasureUnexpectedExit,
       ""},
      {"server down", kDead, false, M::Carry, true, {}, kMeasureError, kMeasureServerUnreachable, ""},
      {"server never answers", kNL, true, M::Hang, true, {}, kMeasureError, kMeasureServerUnreachable, "", 500ms},
      // The probe's own limit is far away: only the job's limit can end it.
      {"job limit", kNL, true, M::Hang, true, {}, kMeasureError, kMeasureCancelled, "", 30s, 1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new engine for each row, so no result or limit carries over from the row before.
    engine_ = newEngine(true, c.directReachable);
    engine_->measureTimes.socksProbe = c.socksProbe;
    engine_->measureTimes.job = c.job;
    std::unique_ptr<TunnelServer> srv;
    int port = 9;
    if (c.listening) {
      srv = server(c.server, c.mode);
      port = srv->port();
    }
    // The two readings bracket the whole job, and CheckedAt has to fall between them for failures
    // as well as successes.
    const int64_t before = unixMillis();
    MeasureState m = measure(profileFor(c.server, port), c.expect);
    const int64_t after = unixMillis();
    EXPECT_EQ(m.Status, c.status);
    EXPECT_EQ(m.Code, c.code);
    EXPECT_EQ(m.Country, c.country);
    EXPECT_GE(m.CheckedAt, before);
    EXPECT_LE(m.CheckedAt, after);
    if (m.Status == kMeasureAvailable) {
      EXPECT_GT(m.Milliseconds, 0);
      // The +1 allows equality: with before 1000 and after 1080 the bound is 81, so a measured 80
      // ms passes.
      EXPECT_LT(m.Milliseconds, after - before + 1);
    } else {
      EXPECT_EQ(m.Milliseconds, 0);
    }
    // The job's core is gone once the result is there.
    json j = journal();
    // Every row expects a journal, even with the server down: the core has to run before the
    // server's state can be known.
    ASSERT_TRUE(j.is_object());
    EXPECT_TRUE(processGone(j["pid"].get<int>()));
    // Otherwise a later row that started no core would pass on this row's journal.
    std::filesystem::remove(journal_);
  }
}

// Runs two jobs with the same profile and compares the configs their cores received. The exact
// argument list shows that the config, credentials included, comes over stdin and not from a file
// or the command line.
TEST_F(Measure, TheCoreIsTheJobsOwnOnLoopback) {
  auto srv = server(kNL);
  std::vector<json> configs;
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(measure(profileFor(kNL, srv->port())).Status, kMeasureAvailable);
    json j = journal();
    ASSERT_TRUE(j.is_object());
    EXPECT_EQ(j["uid"], kNobody);
    EXPECT_EQ(j["gid"], kNobody);
    EXPECT_EQ(j["args"], json::array({"run", "-c", "stdin:"}));
    configs.push_back(j["config"]);
  }
  static const std::regex hex32("[0-9a-f]{32}"), hex48("[0-9a-f]{48}");
  for (const auto& cfg : configs) {
    // A set drops duplicates, so two inbounds on one port give size 1 against 2 inbounds and fail
    // the comparison below.
    std::set<int> ports;
    for (const auto& in : cfg["inbounds"]) {
      EXPECT_EQ(in.value("listen", ""), "127.0.0.1") << in.dump();
      ports.insert(in.value("port", 0));
      if (in.value("protocol", "") == "socks") {
        // The account is what keeps other local processes off the SOCKS port. regex_match covers
        // the whole string, so the lengths are exact: 32 hex digits for the user, 48 for the
        // password.
        const auto& acc = in["settings"]["accounts"][0];
        EXPECT_TRUE(std::regex_match(acc.value("user", ""), hex32)) << acc.dump();
        EXPECT_TRUE(std::regex_match(acc.value("pass", ""), hex48)) << acc.dump();
      }
    }
    EXPECT_EQ(ports.size(), cfg["inbounds"].size()) << "SOCKS and DNS inbounds share a port";
  }
  // Fresh credentials for every job.
  EXPECT_NE(configs[0]["inbounds"].dump(), configs[1]["inbounds"].dump());
}

TEST_F(Measure, ProbeStartWhenTheCoreCannotServe) {
  struct Case {
    const char* name;
    const char* script;  // the core program; null: none at all
    bool identity;
  };
  const std::vector<Case> cases = {
      {"no core program", nullptr, true},
      {"core exits at once", "exit 3", true},
      {"core never opens its port", "exec sleep 30", true},
      {"no unprivileged identity for the core", "exec sleep 30", false},
  };
  auto srv = server(kNL);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the link to the fake core or the previous row's script; a null script leaves the
    // directory without a core.
    std::filesystem::remove(dir_.file("xray"));
    // The shell writes its own pid, and exec keeps that pid for sleep, so the number in the
    // journal is the process the job has to stop.
    if (c.script) dir_.script("xray", strf("echo $$ > %s\n%s", journal_, c.script));
    engine_ = newEngine(c.identity);
    engine_->measureTimes.coreReady = 400ms;
    MeasureState m = measure(profileFor(kNL, srv->port()));
    EXPECT_EQ(m.Status, kMeasureError);
    EXPECT_EQ(m.Code, kMeasureProbeStart);
    EXPECT_GT(m.CheckedAt, 0);
    std::ifstream in(journal_);
    int pid = 0;
    // Fails when no script ran and no pid was written, and the check is then skipped.
    if (in >> pid) {
      EXPECT_TRUE(processGone(pid)) << "the core outlived its job";
    }
    std::filesystem::remove(journal_);
  }
  // One server serves all rows, so this shows that no row's probe got as far as the server.
  EXPECT_EQ(srv->requests(), 0);
}

// Calls measureServer directly, because StartMeasure would refuse this profile before any job
// began. CheckedAt is 0 here, while results read through MeasureStatus carry a time.
TEST_F(Measure, ConfigInvalidWhenTheProfileDoesNotBuild) {
  MeasureState m = engine_->measureServer(Context(), stubProfile(), {});
  EXPECT_EQ(m, (MeasureState{kMeasureError, 0, "", 0, kMeasureConfigInvalid}));
  EXPECT_TRUE(journal().is_null()) << "a core was started";
}

// A profile that builds with the placeholder credentials of the start check but
// not with the job's real, longer ones: the job itself reports it.
TEST_F(Measure, ConfigInvalidWhenTheRealCredentialsDoNotFit) {
  auto srv = server(kNL);
  json p = profileFor(kNL, srv->port());
  // A reference into p: the later change of the path through it changes the profile that is
  // measured.
  json& stream = p["outbounds"][0]["streamSettings"];
  stream = {{"network", "ws"}, {"wsSettings", {{"path", "/"}}}};
  // Config size with one-letter credentials; 0 stands for a failed build, which the ASSERT_GT
  // below rules out.
  auto size = [](const json& prof) -> size_t {
    auto b = BuildXray(prof, 1, "u", "p", 2, std::vector<std::string>{});
    return b ? b->config.size() : 0;
  };
  const size_t base = size(p);
  ASSERT_GT(base, 0u);
  // Leaves 40 bytes of room. The real user and password take 32 + 48 = 80 characters instead of 2,
  // so the job's config grows by at least 78 and passes the limit by 38 or more.
  const size_t target = kMaxXrayConfigBytes - 40;
  // Each 'a' needs no escaping and adds one byte, so target - base of them after the original "/"
  // bring the size to target exactly.
  stream["wsSettings"]["path"] = "/" + std::string(target - base, 'a');
  ASSERT_EQ(size(p), target) << "the path is not copied as it is";

  MeasureState m = measure(p);
  EXPECT_EQ(m.Status, kMeasureError);
  EXPECT_EQ(m.Code, kMeasureConfigInvalid);
  EXPECT_GT(m.CheckedAt, 0);
  EXPECT_TRUE(journal().is_null()) << "a core was started";
  EXPECT_EQ(srv->requests(), 0);
}

TEST_F(Measure, ConnectDuringTheJobStopsItFirst) {
  auto srv = server(kNL, TunnelServer::Mode::Hang);
  // Atomic because the attempt task sets it while the test goes on in its own thread.
  std::atomic<bool> finishedFirst{false};
  EngineSeams seams;
  seams.runOverride = [&](const AttemptRequest& req) {
    const MeasureState m = engine_->MeasureStatus();
    finishedFirst = m.Status == kMeasureError && m.CheckedAt > 0;
    while (!req.ctx.done()) req.ctx.sleepFor(1s);
  };
  engine_ = newEngine(true, true, std::move(seams));
  // Neither limit can fire within the test, so a cancelled result can come only from the connect.
  engine_->measureTimes.socksProbe = 30s;
  engine_->measureTimes.job = 30s;
  ASSERT_TRUE(engine_->StartMeasure(profileFor(kNL, srv->port()), {}));
  // Wait until the probe through the server is under way.
  for (int i = 0; i < 1000 && srv->requests() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GT(srv->requests(), 0);
  const int pid = journal()["pid"].get<int>();

  ConnectRequest req;
  req.config = profileFor(kNL, srv->port());
  req.profile = "NL";
  req.exclusions = {std::nullopt, std::vector<std::string>{}};
  auto n = engine_->connect(req);
  ASSERT_TRUE(n) << n.error().message();
  // Read once, without polling: by the time connect returns, the job must have ended and its core
  // must be gone.
  MeasureState m = engine_->MeasureStatus();
  EXPECT_EQ(m.Status, kMeasureError);
  EXPECT_EQ(m.Code, kMeasureCancelled);
  EXPECT_GT(m.CheckedAt, 0);
  EXPECT_TRUE(processGone(pid)) << "the measurement core outlived the connect";
  engine_->Disconnect();
  // Checked after Disconnect, since connect can return before the attempt task has looked at the
  // status.
  EXPECT_TRUE(finishedFirst) << "the attempt started before the measurement had ended";
}

// The stage decides the code: a job stopped while it waits for the core's port reports a probe
// start failure, not the cancelled code of a stop during the probe itself. No server is needed, as
// this core opens no port.
TEST_F(Measure, ConnectDuringThePortWaitIsProbeStart) {
  std::filesystem::remove(dir_.file("xray"));
  dir_.script("xray", strf("echo $$ > %s\nexec sleep 30", journal_));
  engine_ = newEngine(true, true, holdingAttempt());
  engine_->measureTimes.coreReady = 30s;
  ASSERT_TRUE(engine_->StartMeasure(profileFor(kNL, 443), {}));
  for (int i = 0; i < 1000 && !std::filesystem::exists(journal_); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(journal_)) << "the core never started";
  // The shell's redirection creates the file before echo fills it, so its existence does not yet
  // mean the pid is there. The pause covers that gap.
  std::this_thread::sleep_for(50ms);
  ConnectRequest req;
  req.config = profileFor(kNL, 443);
  req.exclusions = {std::nullopt, std::vector<std::string>{}};
  ASSERT_TRUE(engine_->connect(req));
  EXPECT_EQ(engine_->MeasureStatus().Code, kMeasureProbeStart);
  int pid = 0;
  std::ifstream(journal_) >> pid;
  ASSERT_GT(pid, 0) << "the core wrote no pid";
  EXPECT_TRUE(processGone(pid));
  engine_->Disconnect();
}

TEST_F(Measure, RefusedWhileTheEngineIsNotIdle) {
  auto srv = server(kNL);
  const json profile = profileFor(kNL, srv->port());
  struct Case {
    const char* name;
    // Brings a new engine into the state under test. An ASSERT inside leaves only this function,
    // not the test.
    std::function<void(Engine&)> make;
  };
  ConnectRequest req;
  req.config = profile;
  req.exclusions = {std::nullopt, std::vector<std::string>{}};
  const std::vector<Case> cases = {
      {"connecting", [&](Engine& e) { ASSERT_TRUE(e.connect(req)); }},
      {"connected", [&](Engine& e) {
         auto n = e.connect(req);
         ASSERT_TRUE(n);
         e.set(*n, [](State& s) { s.Status = EngineStatus::Connected; });
       }},
      {"error", [&](Engine& e) {
         auto n = e.connect(req);
         ASSERT_TRUE(n);
         e.set(*n, [](State& s) {
           s.Status = EngineStatus::Error;
           s.Error = StateError{"server_unreachable", "x"};
         });
       }},
      {"idle, network held blocked", [](Engine& e) { e.set(0, [](State& s) { s.Blocked = true; }); }},
      {"shut down", [](Engine& e) { e.Shutdown(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The held attempt does no work of its own, so the status that a row forces through set stays
    // in place until StartMeasure is tried.
    engine_ = newEngine(true, true, holdingAttempt());
    c.make(*engine_);
    auto started = engine_->StartMeasure(profile, {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), kMeasureBusy);
    // A refused start must not leave "checking" behind, as no job would ever finish it.
    EXPECT_EQ(engine_->MeasureStatus(), MeasureState{});
    engine_->Disconnect();
  }
  EXPECT_TRUE(journal().is_null()) << "a core was started";
  EXPECT_EQ(srv->requests(), 0);
}

TEST_F(Measure, AnInvalidProfileIsRefusedAndTheLastResultStays) {
  auto srv = server(kNL);
  MeasureState done = measure(profileFor(kNL, srv->port()));
  ASSERT_EQ(done.Status, kMeasureAvailable);
  // Removes the first job's journal, so that a null one at the end shows the refused start ran no
  // core.
  std::filesystem::remove(journal_);
  auto refused = engine_->StartMeasure(stubProfile(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kMeasureBadProfile);
  EXPECT_EQ(engine_->MeasureStatus(), done);
  EXPECT_TRUE(journal().is_null());
}

TEST_F(Measure, ASecondStartWhileCheckingReportsTheRunningJob) {
  auto live = server(kNL);
  MeasureState first = measure(profileFor(kNL, live->port()));
  ASSERT_EQ(first.Status, kMeasureAvailable);
  // The baseline for the end of the test: the second start names this server, and its count must
  // not move.
  const int livesRequests = live->requests();

  auto hanging = server(kDE, TunnelServer::Mode::Hang);
  engine_->measureTimes.socksProbe = 30s;
  // The hanging job ends by this limit as cancelled. Had the second start taken over, the result
  // would be an available NL exit.
  engine_->measureTimes.job = 1500ms;
  auto started = engine_->StartMeasure(profileFor(kDE, hanging->port()), {});
  ASSERT_TRUE(started);
  // The earlier result is cleared to a bare "checking".
  EXPECT_EQ(toJSON(*started).dump(), R"({"status":"checking"})");
  EXPECT_EQ(engine_->MeasureStatus(), checking());
  auto again = engine_->StartMeasure(profileFor(kNL, live->port()), {"NL"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, checking());
  MeasureState m = finished(engine_);
  EXPECT_EQ(m.Code, kMeasureCancelled) << "the running job must keep its own profile";
  EXPECT_EQ(live->requests(), livesRequests);
}

// The running job ends with the engine, whether it is shut down or let go: its
// core is stopped, and a shut-down engine starts no new job.
TEST_F(Measure, StoppingTheEngineStopsARunningJob) {
  struct Case {
    const char* name;
    bool release;
  };
  for (const Case& c : {Case{"shut down", false}, Case{"released", true}}) {
    SCOPED_TRACE(c.name);
    // The file from the previous row would otherwise supply the pid of a core that is long gone.
    std::filesystem::remove(journal_);
    auto srv = server(kNL, TunnelServer::Mode::Hang);
    engine_ = newEngine(true);
    engine_->measureTimes.socksProbe = 30s;
    engine_->measureTimes.job = 30s;
    ASSERT_TRUE(engine_->StartMeasure(profileFor(kNL, srv->port()), {}));
    // Stop it only once the probe through the server is under way, so that the
    // core runs and the job is inside its longest wait.
    for (int i = 0; i < 1000 && srv->requests() == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_GT(srv->requests(), 0) << "the probe never reached the server";
    EXPECT_EQ(engine_->MeasureStatus(), checking());
    const json started = journal();
    ASSERT_TRUE(started.is_object() && started.contains("pid")) << "the core left no journal: " << started.dump();
    const int pid = started["pid"].get<int>();
    // Without this, the check at the end would also pass for a core that had died by itself.
    ASSERT_FALSE(processGone(pid)) << "the core is not running while its probe is";
    if (c.release) {
      // Drops the fixture's reference. The pid is checked straight afterwards, so letting the
      // engine go has to wait until the core is stopped and reaped.
      engine_.reset();
    } else {
      engine_->Shutdown();
      EXPECT_EQ(engine_->MeasureStatus().Code, kMeasureCancelled);
      EXPECT_FALSE(engine_->StartMeasure(profileFor(kNL, srv->port()), {}));
    }
    EXPECT_TRUE(processGone(pid));
  }
}

TEST_F(Measure, NothingOfTheSystemChanges) {
  auto srv = server(kNL);
  // Joins links, addresses, routes, rules and resolver settings into one string, each under its
  // command, so a mismatch shows which part changed.
  auto snapshot = [] {
    std::string s;
    for (const char* cmd : {"ip -o link", "ip -o addr", "ip route show table all", "ip -6 route show table all",
                            "ip rule", "ip -6 rule", "cat /etc/resolv.conf"})
      s += std::string("## ") + cmd + "\n" + capture(cmd);
    return s;
  };
  const std::string before = snapshot();
  ASSERT_EQ(measure(profileFor(kNL, srv->port())).Status, kMeasureAvailable);
  // A failing job runs before the second snapshot too, as it ends by another path and must leave
  // just as little behind.
  auto dead = measure(profileFor(kDead, 9));
  ASSERT_EQ(dead.Code, kMeasureServerUnreachable);
  EXPECT_EQ(snapshot(), before);
}
