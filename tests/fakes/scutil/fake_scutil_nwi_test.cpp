// The fake scutil's "--nwi" answer, read by the physical-egress parser, in this
// program's own network namespace.
#include <gtest/gtest.h>

#include "core/probe/egress.h"
#include "core/proc/netns.h"
#include "platform/tool.h"

namespace vesk::core {
namespace {

// Creates a TUN and a TAP device, takes the tool's answer while both exist, then parses it. The
// tunnel is created first, so expecting en7 ahead of it rules out plain creation order.
TEST(FakeScutilNWI, ListsPhysicalInterfacesAheadOfTunnelsForTheEgressParser) {
  using vesk::testing::sh;
  ASSERT_EQ(sh("ip tuntap add utun240 mode tun && ip addr add 172.19.0.1/30 dev utun240 && ip link set utun240 up"), 0);
  ASSERT_EQ(sh("ip tuntap add en7 mode tap && ip addr add 192.168.77.2/24 dev en7 && ip link set en7 up"), 0);
  platform::ToolRequest req;
  req.path = VESK_FAKE_SCUTIL;
  req.args = {"--nwi"};
  req.env = {platform::kToolPATH, "LANG=C"};
  auto out = platform::toolOutput(platform::systemToolRunner(), Context(), req);
  // Removed before the ASSERT below, whose failure returns from the test and would leave them
  // behind.
  sh("ip link del utun240");
  sh("ip link del en7");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_NE(out->find("Network interfaces: en7 utun240\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("address    : 192.168.77.2"), std::string::npos) << *out;
  // eth9 comes first here but is missing from the interface line expected above.
  std::vector<physicalDefault> candidates{{"eth9", true}, {"en7", true}};
  EXPECT_EQ(preferredPhysicalDefault(candidates, *out), "en7");
}

}  // namespace
}  // namespace vesk::core
