/*
 * Checks the decision whether a caller has a graphical session of its own, and the one-line JSON
 * report built on that decision. A table of query results and user IDs is fed to userGUIContext
 * through a fake session query, so the real login session plays no part. runProbe then gets the
 * same kind of fake and writes to a temporary file, where the text and the returned status are
 * compared, and finally to a device that refuses the data.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "probe.h"

namespace vesk::session {
namespace {

// `ids` holds the real user ID first and the effective one second: {501, 0} is the set-user-ID
// root row, {0, 501} root running as a user.
struct DecisionCase {
  const char* name;
  OSStatus status;
  SessionAttributeBits bits;
  Ids ids;
  bool want;
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

// A true answer needs a successful query, the graphics bit, and two equal IDs of at least 500, so
// 499 fails and 500 passes. The internal failure row sets all the bits, which leaves the status as
// the one reason for false.
const DecisionCase kDecisions[] = {
    {"user with graphics", kErrSessionSuccess, kSessionHasGraphicAccess, {501, 501}, true},
    {"first user ID passes", kErrSessionSuccess, kSessionHasGraphicAccess, {500, 500}, true},
    {"graphics among other bits", kErrSessionSuccess, 0x1031, {1000, 1000}, true},
    {"session query fails", kErrSessionInvalidId, kSessionHasGraphicAccess, {501, 501}, false},
    {"session query fails internally", kErrSessionInternal, 0xFFFFFFFF, {501, 501}, false},
    {"root", kErrSessionSuccess, kSessionHasGraphicAccess, {0, 0}, false},
    {"last system account", kErrSessionSuccess, kSessionHasGraphicAccess, {499, 499}, false},
    {"set-user-ID root", kErrSessionSuccess, kSessionHasGraphicAccess, {501, 0}, false},
    {"set-user-ID another user", kErrSessionSuccess, kSessionHasGraphicAccess, {501, 502}, false},
    {"root running as a user", kErrSessionSuccess, kSessionHasGraphicAccess, {0, 501}, false},
    {"terminal session", kErrSessionSuccess, kSessionHasTty, {501, 501}, false},
    {"remote terminal session", kErrSessionSuccess, kSessionHasTty | kSessionIsRemote, {501, 501}, false},
    {"every bit but graphics", kErrSessionSuccess, ~kSessionHasGraphicAccess, {501, 501}, false},
    {"no bits", kErrSessionSuccess, 0, {501, 501}, false},
};

class Decision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, UserGUIContext) {
  const auto& c = GetParam();
  std::vector<SecuritySessionId> asked;
  // Both outputs are filled in even when the status is an error, so the failing rows show that the
  // bits are ignored then.
  SessionGetInfoFn fake = [&](SecuritySessionId s, SecuritySessionId* id, SessionAttributeBits* bits) {
    asked.push_back(s);
    *id = 42;
    *bits = c.bits;
    return c.status;
  };
  EXPECT_EQ(userGUIContext(fake, c.ids), c.want);
  // Always about the caller's own session, and asked once.
  EXPECT_EQ(asked, std::vector<SecuritySessionId>{0xFFFFFFFFu});
}

INSTANTIATE_TEST_SUITE_P(Probe, Decision, ::testing::ValuesIn(kDecisions), [](const auto& info) {
  std::string n = info.param.name;
  // GoogleTest accepts no spaces or hyphens in parameter names: "set-user-ID root" becomes
  // "set_user_ID_root".
  for (auto& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

std::string runAndRead(bool gui, int* status) {
  SessionGetInfoFn fake = [gui](SecuritySessionId, SecuritySessionId*, SessionAttributeBits* bits) {
    *bits = gui ? kSessionHasGraphicAccess : 0;
    return kErrSessionSuccess;
  };
  std::FILE* f = std::tmpfile();
  *status = runProbe(fake, {1000, 1000}, f);
  // The stream stands at its end after the write; without going back, the read would find nothing.
  std::rewind(f);
  std::string text;
  char buf[256];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) text.append(buf, n);
  std::fclose(f);
  return text;
}

TEST(Probe, PrintsOneLineThatMatchesTheStatus) {
  int status = -1;
  EXPECT_EQ(runAndRead(true, &status), "{\"userGUIContext\":true}\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runAndRead(false, &status), "{\"userGUIContext\":false}\n");
  EXPECT_EQ(status, 1);
}

TEST(Probe, AnAnswerThatCannotBeWrittenIsNotSuccess) {
  // Opening /dev/full succeeds, but writes to it fail with "no space left". A short line can sit
  // in the stdio buffer until a flush, so the failure may surface only there.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  SessionGetInfoFn gui = [](SecuritySessionId, SecuritySessionId*, SessionAttributeBits* bits) {
    *bits = kSessionHasGraphicAccess;
    return kErrSessionSuccess;
  };
  // The session is graphical, so the 1 comes from the failed write and not from the decision.
  EXPECT_EQ(runProbe(gui, {1000, 1000}, full), 1);
  std::fclose(full);
}

}  // namespace
}  // namespace vesk::session
