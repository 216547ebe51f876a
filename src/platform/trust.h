// Whether a path may be trusted by a root process: root owns it, neither its group
// nor others can write it, it is no link and it is of the expected kind (a
// directory, or a regular file with exactly one link, so that no other name can
// reach its contents). Callers differ in one respect, which the rule names.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace vesk::platform {

struct TrustRule {
  bool dir = false;
  // A directory must also be searchable by everyone (other-execute): the paths
  // the service publishes are walked by unprivileged clients as well.
  bool searchableByAll = false;

  static TrustRule directory() { return {true, false}; }
  static TrustRule file() { return {false, false}; }
  static TrustRule publicDirectory() { return {true, true}; }
};

// Which part of the rule a status breaks; the order is the order of the checks.
enum class TrustBreach {
  None,
  Ownership,  // not root's, writable by group or others, or a link
  Kind,       // not the expected kind, more than one link, or not searchable by all
};

TrustBreach trustBreach(const struct stat& st, const TrustRule& rule);

// lstat (a final link is not followed) and the check; a failing lstat is an
// errno error "lstat <path>: <reason>".
Result<TrustBreach> trustBreachAt(const std::string& path, const TrustRule& rule);

}  // namespace vesk::platform
