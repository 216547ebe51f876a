// The SOCKS probe through a real peer: v2ray (an Xray-compatible core from
// Debian) started as the Xray core, with a password-protected SOCKS5 inbound on
// loopback that resolves host names itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "common/format.h"
#include "core/proc/cores.h"
#include "core/probe/netclass.h"
#include "core/proc/ports.h"
#include "core/probe/probe.h"
#include "support/scratch_dir.h"
#include "fakes/trace/trace_server.h"
#include "platform/neterr.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

constexpr const char* kV2ray = "/usr/bin/v2ray";
constexpr const char* kUser = "vesk";
constexpr const char* kPass = "0f3a9c1d2e4b5a6978ffeeddccbbaa00";
// Only the core knows this name; the probing side cannot resolve it.
constexpr const char* kFarName = "trace.vesk.test";

std::string v2rayConfig(int port) {
  return strf(R"({"log":{"loglevel":"warning"},
 "dns":{"hosts":{"%s":"127.0.0.1"}},
 "inbounds":[{"tag":"socks","listen":"127.0.0.1","port":%d,"protocol":"socks",
   "settings":{"auth":"password","accounts":[{"user":"%s","pass":"%s"}],"udp":true}}],
 "outbounds":[{"protocol":"freedom","settings":{"domainStrategy":"UseIP"}}]})",
              kFarName, port, kUser, kPass);
}

// Reads the real user id, the first number on the "Uid:" line: stoul skips the tab and stops at
// the next blank. If the process is gone or the line is missing the result is ~0u, which cannot
// pass for the expected 4242.
uint32_t uidOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Uid:")) return uint32_t(std::stoul(line.substr(4)));
  return ~0u;
}

// Each test gets its own core and trace server. Data flows from the probe to the core's SOCKS port
// and from there to the trace server on loopback.
class SocksProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kV2ray, X_OK) != 0) GTEST_SKIP() << "v2ray is not installed (scripts/install-deps.sh)";
    // The core directory holds a wrapper named like the Xray core: v2ray takes
    // its configuration with its own flags.
    dir_.script("xray", strf("exec %s -config stdin:", kV2ray));
    caFile_ = ca_.writeCAFile(dir_.path());
    fakes::TraceServer::Options o;
    // Issued for the far name alone, so the TLS check succeeds only if the probe keeps that name
    // from end to end instead of replacing it with an address.
    o.cert = ca_.issue({kFarName});
    o.behavior.locByIP = {{"127.0.0.1", "FI"}};
    trace_ = std::make_unique<fakes::TraceServer>(o);
    auto port = freePort();
    ASSERT_TRUE(port);
    port_ = *port;
    // The core starts under user 4242 and group 4343, which the first test checks through /proc.
    // The probe may not begin until the wait below has seen the port open.
    auto p = startXray(dir_.path(), v2rayConfig(port_), ProcessIdentity{4242, 4343});
    ASSERT_TRUE(p) << p.error().message();
    core_ = *p;
    auto ready = waitTCP(Context::background(), strf("127.0.0.1:%d", port_), kXrayReadyLimit,
                         [this] { return core_->Alive(); });
    ASSERT_TRUE(ready) << ready.error().message() << "\n" << ::testing::PrintToString(core_->Out.Lines());
  }
  // Runs even when SetUp skipped or failed half-way, in which case core_ may still be empty.
  void TearDown() override { Proc::Stop(core_, kGraceXray); }

  TraceEndpoints endpoints() const {
    TraceEndpoints ep;
    std::string url = trace_->url(kFarName);
    // Both entries point at the same server, so either one winning the race gives the same trace.
    ep.defaultList = {url, url};
    ep.systemList = ep.defaultList;
    ep.caFile = caFile_;
    return ep;
  }

  fakes::TestCA ca_;
  vesk::testing::ScratchDir dir_{vesk::testing::kSharedScratch};
  std::string caFile_;
  std::unique_ptr<fakes::TraceServer> trace_;
  int port_ = 0;
  std::shared_ptr<Proc> core_;
};

TEST_F(SocksProbe, ReachesTheEndpointWithTheNameResolvedByTheCore) {
  EXPECT_EQ(uidOf(core_->pid()), 4242u) << "the core must run as its owner";
  auto t = ProbeSocks(Context::background(), port_, kUser, kPass, endpoints());
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Via, "socks");
  EXPECT_EQ(t->IP, "127.0.0.1");
  EXPECT_EQ(t->Loc, "FI");
  EXPECT_EQ(t->MaskedIP(), "127.0.x.x");

  // The same name cannot be resolved here: the core resolved it.
  auto direct = ProbeDirect(Context::background(), endpoints());
  ASSERT_FALSE(direct);
  EXPECT_EQ(systemHealthCategory(direct.error()), "dns") << direct.error().message();
}

TEST_F(SocksProbe, WrongCredentialsFailClassified) {
  // The user name is right and just the password differs, so the core is reached and refuses
  // during the SOCKS authentication, before the trace server is involved.
  auto t = ProbeSocks(Context::background(), port_, kUser, "wrong", endpoints());
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().is(neterr::kSocksAuth)) << t.error().message();
  EXPECT_TRUE(t.error().is(neterr::kOpSocks));
  EXPECT_THAT(t.error().message(), HasSubstr("username/password authentication failed"));
  EXPECT_EQ(systemHealthCategory(t.error()), "network");
}

TEST_F(SocksProbe, AStoppedCoreIsAConnectFailure) {
  // Stopped before the probe, so nobody listens on port_ any more. A dead proxy must be reported
  // as "connect", unlike the refused login above, which is "network".
  core_->Stop(kGraceXray);
  EXPECT_FALSE(core_->Alive());
  auto t = ProbeSocks(Context::background(), port_, kUser, kPass, endpoints());
  ASSERT_FALSE(t);
  EXPECT_EQ(systemHealthCategory(t.error()), "connect") << t.error().message();
}

}  // namespace
}  // namespace vesk::core
