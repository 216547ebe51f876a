/*
 * Looks up a user id with getpwuid_r, doubling the buffer while it is too small.
 */
#include "platform/users.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vesk::platform {

Result<UserInfo> lookupUser(uid_t uid) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 4096);
  struct passwd pw {};
  struct passwd* out = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return fail(Error::fromErrno(rc, "user: lookup userid " + std::to_string(uid)));
  // An absent entry is not a failure of the call: rc is 0 and out stays null.
  if (!out) return fail("user: unknown userid " + std::to_string(uid));
  // The fields of pw point into buf, so they are copied into strings before it goes.
  return UserInfo{std::to_string(pw.pw_uid), std::to_string(pw.pw_gid), pw.pw_name ? pw.pw_name : "",
                  pw.pw_dir ? pw.pw_dir : ""};
}

}  // namespace vesk::platform
