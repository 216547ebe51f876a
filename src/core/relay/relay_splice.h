// Kernel-side copying between two sockets through a pipe, where the platform has
// it (Linux splice). The stream copy falls back to user buffers when it has not,
// or when a pipe cannot be had.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vesk::core::relaydetail {

struct pipePair {
  int r = -1;
  int w = -1;
  explicit operator bool() const { return r >= 0; }
};

// A non-blocking pipe with room for `capacity` bytes, or an empty pair.
pipePair openPipe(size_t capacity);
void closePipe(pipePair& p);
// Moves up to n bytes from `from` to `to` without waiting; one of them is the
// pipe. The result of the call: > 0 bytes moved, 0 at the end of the source,
// -1 with errno (EAGAIN when nothing can move now).
ssize_t spliceMove(int from, int to, size_t n);

}  // namespace vesk::core::relaydetail
