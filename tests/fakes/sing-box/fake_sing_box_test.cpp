// The fake sing-box itself: the engine's end-to-end tests stand on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "common/format.h"
#include "fakes/sing-box/fake_sing_box.h"
#include "platform/netif.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

TEST(FakeSingBox, BringsUpTheAdapterOfARealConfigurationAndRemovesItOnSIGTERM) {
  testing::FakeSingBox fake;
  auto port = freePort();
  ASSERT_TRUE(port);
  auto cfg = BuildSingBox(testing::lostModeOptions("utun230", *port, "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_FALSE(TunUp("utun230"));
  auto p = fake.start(*cfg);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(testing::waitTun("utun230", true));
  auto ifc = platform::interfaceByName("utun230");
  ASSERT_TRUE(ifc);
  EXPECT_TRUE(ifc->up);
  EXPECT_TRUE(ifc->pointToPoint);
  EXPECT_TRUE((*p)->Alive());
  // It saw the configuration the service wrote.
  auto events = fake.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events[0]["config"], json::parse(*cfg));

  (*p)->Stop(kGraceSingBox);
  EXPECT_FALSE(TunUp("utun230"));
  EXPECT_FALSE(platform::interfaceByName("utun230"));
  EXPECT_EQ((*p)->exitCode(), 0);
  EXPECT_TRUE(fake.saw("term"));
}

TEST(FakeSingBox, BlockerConfigurationHasAnAdapterAndNoControlInterface) {
  testing::FakeSingBox fake;
  TunOptions o;
  o.TunName = "utun231";
  o.XrayNames = {"xray"};
  o.XrayPaths = {"/Library/Application Support/VESK/helper/core/xray"};
  auto cfg = BuildBlocker(o);
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto p = fake.start(*cfg);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(testing::waitTun("utun231", true));
  (*p)->Stop(kGraceBlockerNoAdapter);
  EXPECT_FALSE(TunUp("utun231"));
  EXPECT_EQ(fake.requests(), 0);
}

TEST(FakeSingBox, IgnoringSIGTERMEndsWithSIGKILLAndTheAdapterStillGoes) {
  testing::FakeSingBox fake(json{{"ignore_term", true}});
  auto cfg = BuildSingBox(testing::lostModeOptions("utun232", *freePort(), "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(cfg);
  auto p = fake.start(*cfg);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE(testing::waitTun("utun232", true));
  (*p)->Stop(300ms);
  EXPECT_TRUE(fake.saw("term-ignored"));
  ASSERT_TRUE((*p)->err());
  EXPECT_EQ((*p)->err()->message(), "signal: killed");
  EXPECT_FALSE(TunUp("utun232"));
}

// The fake's rules for `tun` in both families' tables.
int rulesOf(const std::string& tun) {
  int n = 0;
  for (const char* tool : {"/usr/sbin/iptables-save", "/usr/sbin/ip6tables-save"}) {
    FILE* f = ::popen(tool, "r");
    if (!f) return -1;
    char line[1024];
    while (std::fgets(line, sizeof line, f))
      if (std::string(line).find("_" + tun) != std::string::npos) ++n;
    ::pclose(f);
  }
  return n;
}

// Running watchers of the fake's adapter `tun`.
int watchersOf(const std::string& tun) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "cmdline");
    std::string argv0, arg1;
    if (std::getline(f, argv0, '\0') && std::getline(f, arg1, '\0') && argv0.ends_with("-watch") && arg1 == tun) ++n;
  }
  return n;
}

// Whether the adapter's name is free in this namespace: a running fake and,
// until its rules are gone, its watcher hold it.
bool nameFree(const std::string& tun) {
  int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string text = "vesk-fake-sing-box." + tun;
  std::memcpy(a.sun_path + 1, text.data(), text.size());
  bool free = ::bind(s, reinterpret_cast<sockaddr*>(&a), socklen_t(offsetof(sockaddr_un, sun_path) + 1 + text.size())) == 0;
  ::close(s);
  return free;
}

template <class F>
bool waitFor(F done, std::chrono::milliseconds limit = 5s) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// A real adapter's routes go with it however its program ends, so the fake's
// rules must not outlive a SIGKILL (they would block what the real system
// leaks), and their late removal must not take a new start's rules with it.
TEST(FakeSingBox, AKilledFakesRulesGoWithItAndANewStartOfItsAdapterKeepsItsOwn) {
  testing::FakeSingBox fake;
  const std::string secret = "0123456789abcdef0123456789abcdef";
  auto start = [&]() -> std::shared_ptr<Proc> {
    auto cfg = BuildSingBox(testing::lostModeOptions("utun234", *freePort(), secret));
    if (!cfg) return nullptr;
    auto p = fake.start(*cfg);
    if (!p || !testing::waitTun("utun234", true)) return nullptr;
    return *p;
  };
  auto first = start();
  ASSERT_TRUE(first);
  const int installed = rulesOf("utun234");
  ASSERT_GT(installed, 0);
  EXPECT_EQ(watchersOf("utun234"), 1);
  EXPECT_FALSE(nameFree("utun234"));
  ::kill(first->pid(), SIGKILL);
  EXPECT_TRUE(waitFor([] { return rulesOf("utun234") == 0 && watchersOf("utun234") == 0; }))
      << rulesOf("utun234") << " rules left";
  // (A process's command line goes before its descriptors do as it exits.)
  EXPECT_TRUE(waitFor([] { return nameFree("utun234"); }));

  // Killed and started again at once: the removal comes first.
  auto second = start();
  ASSERT_TRUE(second);
  ::kill(second->pid(), SIGKILL);
  auto third = start();
  ASSERT_TRUE(third);
  EXPECT_TRUE(waitFor([] { return watchersOf("utun234") == 1; }));
  EXPECT_EQ(rulesOf("utun234"), installed);

  third->Stop(kGraceSingBox);
  EXPECT_EQ(third->exitCode(), 0);
  EXPECT_TRUE(waitFor([] { return watchersOf("utun234") == 0; }));
  EXPECT_EQ(rulesOf("utun234"), 0);
}

TEST(FakeSingBox, ExitsEarlyWithoutAnAdapter) {
  testing::FakeSingBox fake(json{{"exit_early", true}});
  auto cfg = BuildSingBox(testing::lostModeOptions("utun233", *freePort(), "0123456789abcdef0123456789abcdef"));
  ASSERT_TRUE(cfg);
  auto p = fake.start(*cfg);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Done().wait(Context().withTimeout(5s)));
  EXPECT_EQ((*p)->exitCode(), 1);
  EXPECT_FALSE(TunUp("utun233"));
}

TEST(FakeSingBox, RefusesToStartWithoutTheServiceArguments) {
  testing::FakeSingBox fake;
  auto p = startProcAs(kLabelSingBox, singBoxProgram(fake.coreDir()), {"run", "-c", "config.json"}, {}, "{}",
                       std::nullopt);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Done().wait(Context().withTimeout(5s)));
  EXPECT_EQ((*p)->exitCode(), 2);
}

}  // namespace
}  // namespace vesk::core
