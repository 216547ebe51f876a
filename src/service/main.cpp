#include <string>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "service/commands.h"

int main(int argc, char** argv) {
#if defined(__GLIBC__)
  // A client may send request lines of up to 4 MiB on each of its connections.
  // glibc raises its threshold for mapping large blocks after the first such
  // block is freed, and from then on keeps their memory in per-thread heaps long
  // after the line is answered; a fixed threshold maps every large block of its
  // own and gives it back when freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  return vesk::service::run(args);
}
