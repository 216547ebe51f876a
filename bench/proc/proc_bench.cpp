// Start of a core to its first accepted TCP connection, and one probe round
// trip against a loopback HTTPS trace endpoint (directly and through a real
// SOCKS5 core). Everything stays on loopback. Run as root (the core runs as an
// unprivileged user).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "core/proc/cores.h"
#include "core/proc/ports.h"
#include "core/probe/probe.h"
#include "fakes/trace/trace_server.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk;
using namespace vesk::core;

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr ProcessIdentity kOwner{4242, 4343};

struct CoreDir {
  std::string path;
  CoreDir() {
    char tmpl[] = "/tmp/vesk-proc-bench-XXXXXX";
    path = ::mkdtemp(tmpl);
    ::chmod(path.c_str(), 0755);
    std::string xray = path + "/xray";
    std::ofstream(xray) << "#!/bin/sh\nexec " << kV2ray << " -config stdin:\n";
    ::chmod(xray.c_str(), 0755);
  }
  ~CoreDir() { std::filesystem::remove_all(path); }
};

std::string socksConfig(int port) {
  return strf(R"({"log":{"loglevel":"warning","access":"none"},"dns":{"hosts":{"trace.vesk.test":"127.0.0.1"}},
 "inbounds":[{"listen":"127.0.0.1","port":%d,"protocol":"socks",
   "settings":{"auth":"password","accounts":[{"user":"vesk","pass":"bench"}]}}],
 "outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"UseIP"}}]})",
              port);
}

// Core start to the first accepted connection, polled tightly (the cost of the
// start itself) or at the service's 150 ms readiness interval.
void startToAccept(benchmark::State& state, Duration pollEvery) {
  if (::access(kV2ray, X_OK) != 0) {
    state.SkipWithError("v2ray missing");
    return;
  }
  CoreDir dir;
  for (auto _ : state) {
    auto port = freePort();
    auto p = startXray(dir.path, socksConfig(*port), kOwner);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    WaitTCPOptions o;
    o.pollEvery = pollEvery;
    auto ready = waitTCP(Context::background(), strf("127.0.0.1:%d", *port), 12s, [&] { return (*p)->Alive(); }, o);
    state.PauseTiming();
    if (!ready) state.SkipWithError(ready.error().message().c_str());
    (*p)->Stop(kGraceXray);
    state.ResumeTiming();
  }
}

void BM_CoreStartToFirstAccept_TightPoll(benchmark::State& s) { startToAccept(s, 1ms); }
void BM_CoreStartToFirstAccept_ServicePoll(benchmark::State& s) { startToAccept(s, 150ms); }
BENCHMARK(BM_CoreStartToFirstAccept_TightPoll)->Unit(benchmark::kMillisecond)->Iterations(15);
BENCHMARK(BM_CoreStartToFirstAccept_ServicePoll)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_SpawnAndReap(benchmark::State& state) {
  for (auto _ : state) {
    auto p = startProcAs("sing-box", "/bin/true", {}, {}, "", std::nullopt);
    if (!p) {
      state.SkipWithError(p.error().message().c_str());
      return;
    }
    (*p)->Done().wait(Context::background());
  }
}
BENCHMARK(BM_SpawnAndReap)->Unit(benchmark::kMicrosecond);

struct TraceFixture {
  fakes::TestCA ca;
  CoreDir dir;
  std::string caFile = ca.writeCAFile(dir.path);
  std::unique_ptr<fakes::TraceServer> server;
  TraceFixture() {
    fakes::TraceServer::Options o;
    o.cert = ca.issue({"trace.vesk.test"}, {"127.0.0.1"});
    server = std::make_unique<fakes::TraceServer>(o);
  }
};

void BM_ProbeRoundTrip_Direct(benchmark::State& state) {
  TraceFixture f;
  TraceEndpoints ep;
  ep.defaultList = {f.server->url("127.0.0.1"), f.server->url("127.0.0.1")};
  ep.caFile = f.caFile;
  for (auto _ : state) {
    auto t = ProbeDirect(Context::background(), ep);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ProbeRoundTrip_Direct)->Unit(benchmark::kMillisecond);

// One exchange without the race around it.
void BM_ProbeURL_Single(benchmark::State& state) {
  TraceFixture f;
  platform::HttpTransport tr;
  tr.caFile = f.caFile;
  ProbeClient client{&tr, kProbeDirectLimit};
  std::string url = f.server->url("127.0.0.1");
  for (auto _ : state) {
    auto t = probeURL(Context::background(), client, "direct", url);
    if (!t) {
      state.SkipWithError(t.error().message().c_str());
      return;
    }
  }
}
BENCHMARK(BM_ProbeURL_Single)->Unit(benchmark::kMillisecond);

void BM_ProbeRoundTrip_Socks(benchmark::State& state) {
  if (::access(kV2ray, X_OK) != 0) {
    state.SkipWithError("v2ray missing");
    return;
  }
  TraceFixture f;
  auto port = freePort();
  auto p = startXray(f.dir.path, socksConfig(*port), kOwner);
  if (!p || !waitTCP(Context::background(), strf("127.0.0.1:%d", *port), 12s, [&] { return (*p)->Alive(); })) {
    state.SkipWithError("core did not start");
    return;
  }
  TraceEndpoints ep;
  ep.defaultList = {f.server->url("trace.vesk.test"), f.server->url("trace.vesk.test")};
  ep.caFile = f.caFile;
  // v2ray 4.34 sometimes drops the very first connection after its port opens
  // (seen under heavy load); one untimed probe keeps that out of the figures.
  if (auto warm = ProbeSocks(Context::background(), *port, "vesk", "bench", ep); !warm)
    std::fprintf(stderr, "warm-up probe failed: %s\n", warm.error().message().c_str());
  for (auto _ : state) {
    auto t = ProbeSocks(Context::background(), *port, "vesk", "bench", ep);
    if (!t) {
      std::fprintf(stderr, "after %lld probes\n", (long long)state.iterations());
      for (const auto& l : (*p)->Out.Lines()) std::fprintf(stderr, "core: %s\n", l.c_str());
      state.SkipWithError(t.error().message().c_str());
      break;
    }
  }
  (*p)->Stop(kGraceXray);
}
BENCHMARK(BM_ProbeRoundTrip_Socks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
