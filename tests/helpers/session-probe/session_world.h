// Runs code in a child process that sees a login manager laid out by the test:
// a private mount namespace with its own /run (logind's session records) and a
// /proc/self/cgroup that places the child in the chosen session, or in none.
// Needs root; the child then drops to the chosen user.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

namespace vesk::session::testing {

struct SessionRecord {
  std::string name = "7";
  uid_t uid = 1000;
  std::string type = "x11";
  bool remote = false;
  std::string tty{};
};

struct World {
  std::optional<SessionRecord> session;  // none: the child is in no login session
  uid_t uid = 1000;                      // real and effective user of the child
  // When set, a copy of `setuidProgram` owned by this user and marked
  // set-user-ID is placed at kSetuidCopyPath for the body to run.
  std::optional<uid_t> setuidOwner;
  std::string setuidProgram;
};

inline constexpr const char* kSetuidCopyPath = "/run/seat-probe";

struct ChildResult {
  int status = -1;   // exit status, or 128 + signal
  std::string out;   // what the body wrote to the descriptor it was given
  std::string err;   // the child's standard error
};

// `body` gets a descriptor to write its findings to; its return value is the
// child's exit status. A body that execs a program should dup2 the descriptor
// onto standard output first.
ChildResult runInWorld(const World& world, const std::function<int(int outFd)>& body);

}  // namespace vesk::session::testing
