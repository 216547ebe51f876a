// The built seat-probe, run as different users in laid-out login sessions.
#include <unistd.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "session_world.h"

namespace vesk::session {
namespace {

using testing::SessionRecord;
using testing::World;

// `want` fixes both the printed JSON and the exit status: true goes with 0, false with 1.
struct ProgramCase {
  const char* name;
  World world;
  bool want;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

SessionRecord graphical(uid_t uid, const char* type = "x11") { return {"7", uid, type, false, ""}; }

World as(uid_t uid, std::optional<SessionRecord> s) {
  World w;
  w.uid = uid;
  w.session = std::move(s);
  return w;
}

// The caller sits in its own graphical session, so only the IDs can spoil the answer. With (1000,
// 1001) the program starts with real user 1000 and effective user 1001.
World throughSetuid(uid_t uid, uid_t owner) {
  World w = as(uid, graphical(uid));
  w.setuidOwner = owner;
  w.setuidProgram = SEAT_PROBE_BIN;
  return w;
}

const ProgramCase kPrograms[] = {
    {"user in an x11 session", as(1000, graphical(1000)), true},
    {"user in a wayland session", as(1000, graphical(1000, "wayland")), true},
    {"first ordinary user ID", as(500, graphical(500)), true},
    {"root in a graphical session", as(0, graphical(0)), false},
    {"system account below 500", as(499, graphical(499)), false},
    {"set-user-ID root wrapper", throughSetuid(1000, 0), false},
    {"set-user-ID wrapper of another user", throughSetuid(1000, 1001), false},
    {"user on a text console", as(1000, SessionRecord{.name = "7", .uid = 1000, .type = "tty", .remote = false, .tty = "tty3"}), false},
    {"user on a remote terminal", as(1000, SessionRecord{.name = "7", .uid = 1000, .type = "tty", .remote = true, .tty = "pts/1"}), false},
    {"user in another user's graphical session", as(1000, graphical(1001)), false},
    {"user outside any session", as(1000, std::nullopt), false},
};

class Program : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(Program, OutputAndStatusAgree) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  const auto& c = GetParam();
  const bool copy = c.world.setuidOwner.has_value();
  // The descriptor is close-on-exec, but the duplicate made by dup2 is not, so descriptor 1
  // survives execv and carries the program's output back to the parent.
  auto r = testing::runInWorld(c.world, [copy](int fd) {
    ::dup2(fd, 1);
    // The copy exists only on the child's private /run, so the path means nothing outside the
    // body.
    const char* path = copy ? testing::kSetuidCopyPath : SEAT_PROBE_BIN;
    char* const argv[] = {const_cast<char*>(path), nullptr};
    ::execv(path, argv);
    // execv returns only on failure. The message lands in r.err, and 127 cannot be mistaken for
    // one of the probe's two answers.
    dprintf(2, "exec %s failed\n", path);
    return 127;
  });
  // A failed set-up exits with 120, a failed exec with 127 and a signal gives 128 or more.
  // Stopping here keeps those from being read as "no graphical session".
  ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status << ": " << r.err;
  EXPECT_EQ(r.out, c.want ? "{\"userGUIContext\":true}\n" : "{\"userGUIContext\":false}\n");
  EXPECT_EQ(r.status, c.want ? 0 : 1);
  EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(SeatProbe, Program, ::testing::ValuesIn(kPrograms), [](const auto& info) {
  std::string n = info.param.name;
  for (auto& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
}  // namespace vesk::session
