// The fake sing-box itself: the engine's end-to-end tests stand on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
