// Connecting to a local (unix) stream socket under a time limit.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "common/unique_fd.h"

namespace vesk::platform {

// Connects to the socket at `path` before `limit` passes or `ctx` ends; the socket
// comes back in blocking mode. A socket whose accept queue is full refuses a
// connect at once (EAGAIN); that only means its server is busy, so the connect is
// tried again every 10 ms until the limit. Errors: "dial unix PATH: i/o timeout"
// (a time-out), the connect's errno ("dial unix PATH", ECONNREFUSED for a socket
// nobody serves), or the context's error.
Result<UniqueFd> dialUnix(const Context& ctx, const std::string& path, Duration limit);

}  // namespace vesk::platform
