#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace vesk::platform {

struct UserInfo {
  std::string uid;  // decimal, as the user database spells it
  std::string gid;  // primary group, decimal
  std::string name;
  std::string home;
};

// The user database entry for uid. An unknown uid is an error naming it.
Result<UserInfo> lookupUser(uid_t uid);

}  // namespace vesk::platform
