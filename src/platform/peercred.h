// Credentials of the process at the other end of a local stream socket. Linux
// reads them with SO_PEERCRED, which the kernel fills at connect time.
#pragma once

#include <sys/types.h>

#include "common/error.h"

namespace vesk::platform {

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Refuses anything that is not a unix-domain stream socket.
Result<PeerCred> peerCredentials(int fd);

// Sentinel tags for the refusals, so callers can map them to their own texts.
inline constexpr const char* kNotLocalSocket = "not-local-socket";
inline constexpr const char* kBadCredentials = "bad-credentials";

}  // namespace vesk::platform
