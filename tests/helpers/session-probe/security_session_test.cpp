/*
 * Compares what sessionGetInfo reports with login records written for the purpose. Each table row
 * becomes a World, and the query runs in a child process that sees only that world; status,
 * session ID and bits come back as text and are parsed in the parent. The last test needs no such
 * world or root, because it asks about a session that is refused.
 */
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

// `wantId` and `wantBits` count only when `want` is success; the zeros in the "no session" row are
// not compared.
struct LayerCase {
  const char* name;
  std::optional<SessionRecord> session;
  uid_t uid;
  OSStatus want;
  SecuritySessionId wantId;
  SessionAttributeBits wantBits;
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.name; }

// The ID is the number in the session's name: "12" gives 12, while "c2" gives 0 and still keeps
// its graphics bit. A session of another user is reported with its ID but no bits, so its graphics
// do not count for the caller.
const LayerCase kLayer[] = {
    {"x11 session of the caller", SessionRecord{.name = "7", .uid = 1000, .type = "x11", .remote = false}, 1000, kErrSessionSuccess, 7, kSessionHasGraphicAccess},
    {"wayland session of the caller", SessionRecord{.name = "12", .uid = 1000, .type = "wayland", .remote = false}, 1000, kErrSessionSuccess, 12, kSessionHasGraphicAccess},
    {"mir session of the caller", SessionRecord{.name = "3", .uid = 1000, .type = "mir", .remote = false}, 1000, kErrSessionSuccess, 3, kSessionHasGraphicAccess},
    {"remote graphical session", SessionRecord{.name = "8", .uid = 1000, .type = "x11", .remote = true}, 1000, kErrSessionSuccess, 8, kSessionHasGraphicAccess | kSessionIsRemote},
    {"local text console", SessionRecord{.name = "2", .uid = 1000, .type = "tty", .remote = false, .tty = "tty2"}, 1000, kErrSessionSuccess, 2, kSessionHasTty},
    {"remote terminal login", SessionRecord{.name = "31", .uid = 1000, .type = "tty", .remote = true, .tty = "pts/0"}, 1000, kErrSessionSuccess, 31, kSessionHasTty | kSessionIsRemote},
    {"unspecified session", SessionRecord{.name = "4", .uid = 1000, .type = "unspecified", .remote = false}, 1000, kErrSessionSuccess, 4, 0},
    {"another user's graphical session", SessionRecord{.name = "5", .uid = 1001, .type = "x11", .remote = false}, 1000, kErrSessionSuccess, 5, 0},
    {"session without a number", SessionRecord{.name = "c2", .uid = 1000, .type = "wayland", .remote = false}, 1000, kErrSessionSuccess, 0, kSessionHasGraphicAccess},
    {"no session", std::nullopt, 1000, kErrSessionInvalidId, 0, 0},
};

class Layer : public ::testing::TestWithParam<LayerCase> {};

TEST_P(Layer, AnswersFromTheLoginManager) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto& c = GetParam();
  World w;
  w.session = c.session;
  w.uid = c.uid;
  // The body runs in a forked child, where a failed expectation would not reach the parent's test
  // result, so it only prints the values.
  auto r = testing::runInWorld(w, [](int fd) {
    SecuritySessionId id = 0;
    SessionAttributeBits bits = 0;
    OSStatus st = sessionGetInfo(kCallerSecuritySession, &id, &bits);
    dprintf(fd, "%d %u %u", st, id, bits);
    return 0;
  });
  ASSERT_EQ(r.status, 0) << r.err;
  int st = 1;
  unsigned id = 0, bits = 0;
  // All three numbers must be present, otherwise the starting values below would be compared as if
  // they were answers.
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%d %u %u", &st, &id, &bits), 3) << r.out;
  EXPECT_EQ(st, c.want);
  if (c.want == kErrSessionSuccess) {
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
  // 99 is a marker that the refused call must leave in both outputs.
  SecuritySessionId id = 99;
  SessionAttributeBits bits = 99;
  EXPECT_EQ(sessionGetInfo(7, &id, &bits), kErrSessionInvalidId);
  EXPECT_EQ(id, 99u);
  EXPECT_EQ(bits, 99u);
}

}  // namespace
}  // namespace vesk::session
