/*
 * Checks a path's ownership, mode and type against a TrustRule. trustBreachAt takes the status
 * with lstat and hands it to trustBreach, which looks at nothing but the values given.
 */
#include "platform/trust.h"

#include <cerrno>

namespace vesk::platform {

TrustBreach trustBreach(const struct stat& st, const TrustRule& rule) {
  if (st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 || S_ISLNK(st.st_mode)) return TrustBreach::Ownership;
  if (rule.dir) {
    if (!S_ISDIR(st.st_mode)) return TrustBreach::Kind;
    // A root-owned directory of mode 0750 passes under directory() but is a Kind breach under
    // publicDirectory().
    if (rule.searchableByAll && (st.st_mode & S_IXOTH) == 0) return TrustBreach::Kind;
    return TrustBreach::None;
  }
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return TrustBreach::Kind;
  return TrustBreach::None;
}

Result<TrustBreach> trustBreachAt(const std::string& path, const TrustRule& rule) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  return trustBreach(st, rule);
}

}  // namespace vesk::platform
