// A checked copy of one file into a new one, for the job's program copy and the
// helper's restored plist.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/error.h"

namespace vesk::desktopupdate {

// Copies into a new file (it must not exist) with exactly `perm`, which may not
// be group- or other-writable ("unsafe copy permissions", kind Refused). A
// destination that existed is left alone; one this call created is removed on
// failure.
Status copyFile(const std::string& src, const std::string& dst, mode_t perm);

}  // namespace vesk::desktopupdate
