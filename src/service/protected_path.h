// Trust checks for the fixed paths the service relies on: a path is trusted only
// when root owns it, nobody else can write it, it is not a link and it has the
// expected kind.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"

namespace vesk::service {

// The start-up variant: directories also need other-execute, files one link.
Status validateProtectedInfo(const struct stat& st, bool dir);
// Reads the path's status without following a final link and checks it;
// failures of the check read "<path>: <reason>".
Status protectedPath(const std::string& path, bool dir);

}  // namespace vesk::service
