// A real core must accept what we build. v2ray (Debian) reads the same
// configuration format as the Xray core and ignores the few Xray-only fields; of
// the values we write it refuses only the sniffing protocol "quic", which is
// dropped before the check. Nothing else is changed.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/config/golden_cases.h"
#include "core/config/profiles.h"

namespace vesk::core::testing {
namespace {

std::string withoutQuic(const std::string& config) {
  json cfg = json::parse(config);
  for (json& in : cfg["inbounds"]) {
    if (!in.contains("sniffing") || !in["sniffing"].is_object()) continue;
    json& dest = in["sniffing"]["destOverride"];
    if (!dest.is_array()) continue;
    json kept = json::array();
    for (const json& p : dest)
      if (p != "quic") kept.push_back(p);
    dest = kept;
  }
  return cfg.dump();
}

struct RunResult {
  int status = -1;
  std::string output;
};

// Runs the core's configuration check with the configuration on standard input,
// under a time limit.
RunResult v2rayTest(const std::string& config) {
  char outPath[] = "/tmp/vesk-v2ray-test-XXXXXX";
  int fd = mkstemp(outPath);
  if (fd < 0) return {};
  close(fd);
  std::string cmd = "timeout -k 2 20 v2ray -test -config stdin: >" + std::string(outPath) + " 2>&1";
  RunResult r;
  if (FILE* p = popen(cmd.c_str(), "w")) {
    std::fwrite(config.data(), 1, config.size(), p);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  r.output = readFile(outPath);
  unlink(outPath);
  return r;
}

TEST(XrayPeer, V2RayAcceptsEveryGoldenConfiguration) {
  ASSERT_EQ(std::system("command -v v2ray >/dev/null 2>&1"), 0) << "v2ray is not installed (scripts/install-deps.sh)";
  for (const GoldenCase& c : goldenCases()) {
    SCOPED_TRACE(c.name);
    auto x = BuildXray(c.profile, c.socksPort, c.user, c.pass, c.dnsPort, c.domains);
    ASSERT_TRUE(x) << x.error().message();
    RunResult r = v2rayTest(withoutQuic(x->config));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Configuration OK"), std::string::npos) << r.output;
  }
}

// The check is only worth something if the core really rejects bad input.
TEST(XrayPeer, V2RayRefusesWhatItDoesNotKnow) {
  ASSERT_EQ(std::system("command -v v2ray >/dev/null 2>&1"), 0);
  auto x = BuildXray(minimalProfile(), 1080, "u", "p", 1081, std::vector<std::string>{});
  ASSERT_TRUE(x);
  RunResult withQuic = v2rayTest(x->config);
  EXPECT_NE(withQuic.status, 0);
  EXPECT_NE(withQuic.output.find("unknown protocol: quic"), std::string::npos) << withQuic.output;
}

}  // namespace
}  // namespace vesk::core::testing
