// What the kernel can do for bulk streams where the platform has it (Linux):
// copying between two sockets through a pipe (splice), and sockets that send
// without pacing. The stream copy falls back to user buffers when there is no
// splice or a pipe cannot be had.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vesk::core::relaydetail {

struct PipePair {
  int r = -1;
  int w = -1;
  explicit operator bool() const { return r >= 0; }
};

// A non-blocking pipe with room for `capacity` bytes, or an empty pair.
PipePair openPipe(size_t capacity);
void closePipe(PipePair& p);
// Moves up to n bytes from `from` to `to` without waiting; one of them is the
// pipe. The result of the call: > 0 bytes moved, 0 at the end of the source,
// -1 with errno (EAGAIN when nothing can move now).
ssize_t spliceMove(int from, int to, size_t n);

// Gives a loopback TCP socket a congestion control that sends as soon as the
// window allows. A pacing one (BBR, a common Linux default) spreads a burst over
// timer ticks; loopback has no bottleneck to pace for, and each tick's transmit
// lands on whichever process the CPU is running, most often the busy core. Set
// on a listener, accepted sockets inherit it. Best effort: where the platform
// does not pace or cannot choose, nothing changes.
void unpaced(int fd);

}  // namespace vesk::core::relaydetail
