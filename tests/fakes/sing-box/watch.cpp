// The fake sing-box's death watcher ("PROGRAM-watch ADAPTER", started by the
// fake itself). A real sing-box's routes go with its adapter however it ends;
// the fake's redirects and routing rules are kernel state of its namespace and
// would outlive a SIGKILL. Standard input is the read end of a pipe whose write
// end only the fake holds; the fake writes one byte once it has removed its
// rules itself. End of file without that byte means it died without doing so,
// and the rules go now. Descriptor 3 is the fake's hold on the adapter's name
// (a bound abstract socket of the namespace), shared with it: a new start of
// the same adapter waits for the name until this removal is over instead of
// racing it.
#include <errno.h>
#include <unistd.h>

#include "redirect.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  // Nothing of the fake but the pipe and the lock: a listening socket held here
  // would keep its port from the next start.
  ::close_range(4, ~0U, 0);
  char said = 0;
  ssize_t n;
  do n = ::read(0, &said, 1);
  while (n < 0 && errno == EINTR);
  if (n == 1) return 0;
  fakesb::removeRedirect(argv[1]);
  return 0;
}
