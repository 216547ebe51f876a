#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>

#include "security_session.h"
#include "session_world.h"

namespace vesk::session {
namespace {

using testing::SessionRecord;
using testing::World;

struct LayerCase {
  const char* name;
  std::optional<SessionRecord> session;
  uid_t uid;
  OSStatus want;
  SecuritySessionId wantId;
  SessionAttributeBits wantBits;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

const LayerCase kLayer[] = {
    {"x11 session of the caller", SessionRecord{"7", 1000, "x11", false, ""}, 1000, errSessionSuccess, 7, sessionHasGraphicAccess},
    {"wayland session of the caller", SessionRecord{"12", 1000, "wayland", false, ""}, 1000, errSessionSuccess, 12, sessionHasGraphicAccess},
    {"mir session of the caller", SessionRecord{"3", 1000, "mir", false, ""}, 1000, errSessionSuccess, 3, sessionHasGraphicAccess},
    {"remote graphical session", SessionRecord{"8", 1000, "x11", true, ""}, 1000, errSessionSuccess, 8, sessionHasGraphicAccess | sessionIsRemote},
    {"local text console", SessionRecord{"2", 1000, "tty", false, "tty2"}, 1000, errSessionSuccess, 2, sessionHasTTY},
    {"remote terminal login", SessionRecord{"31", 1000, "tty", true, "pts/0"}, 1000, errSessionSuccess, 31, sessionHasTTY | sessionIsRemote},
    {"unspecified session", SessionRecord{"4", 1000, "unspecified", false, ""}, 1000, errSessionSuccess, 4, 0},
    {"another user's graphical session", SessionRecord{"5", 1001, "x11", false, ""}, 1000, errSessionSuccess, 5, 0},
    {"session without a number", SessionRecord{"c2", 1000, "wayland", false, ""}, 1000, errSessionSuccess, 0, sessionHasGraphicAccess},
    {"no session", std::nullopt, 1000, errSessionInvalidId, 0, 0},
};

class Layer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(Layer, AnswersFromTheLoginManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto& c = GetParam();
  World w;
  w.session = c.session;
  w.uid = c.uid;
  auto r = testing::runInWorld(w, [](int fd) {
    SecuritySessionId id = 0;
    SessionAttributeBits bits = 0;
    OSStatus st = sessionGetInfo(callerSecuritySession, &id, &bits);
    dprintf(fd, "%d %u %u", st, id, bits);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  int st = 1;
  unsigned id = 0, bits = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %u %u", &st, &id, &bits), 3) << r.out;
  EXPECT_EQ(st, c.want);
  if (c.want == errSessionSuccess) {
    EXPECT_EQ(id, c.wantId);
    EXPECT_EQ(bits, c.wantBits);
  }
}

INSTANTIATE_TEST_SUITE_P(Logind, Layer, ::testing::ValuesIn(kLayer), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

TEST(Logind, OnlyTheCallersOwnSessionCanBeAsked) {
  SecuritySessionId id = 99;
  SessionAttributeBits bits = 99;
  EXPECT_EQ(sessionGetInfo(7, &id, &bits), errSessionInvalidId);
  EXPECT_EQ(id, 99u);
  EXPECT_EQ(bits, 99u);
}

}  // namespace
}  // namespace vesk::session
