// The control client trusts nothing the socket's other end writes: whatever the
// lines (broken JSON, huge numbers, deep trees, answers and events in any order),
// following the replies must never crash and must end with one of the client's
// exit statuses once the stream ends.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "service/ctl.h"

// The client prints every answer and event: libFuzzer's own -close_fd_mask keeps
// that out of the run's log (sanitizer reports still reach it).
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static char quiet[] = "-close_fd_mask=3";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.push_back(quiet);
  args.push_back(nullptr);
  *argc += 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte chooses the command, whose replies are followed differently.
  static const char* const kCmds[] = {"status", "connect", "disconnect", "watch"};
  if (size < 1 || size > 65536) return 0;
  const std::string cmd = kCmds[data[0] % 4];

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  for (size_t off = 1; off < size;) {
    ssize_t n = ::send(sv[1], data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::close(sv[1]);

  vesk::service::CtlEnv env;
  int status = vesk::service::waitControlReply(sv[0], cmd, env.now() + std::chrono::seconds(30), env);
  ::close(sv[0]);
  // 0 done, 1 refused or the channel ended, 3 the attempt failed (connect only);
  // the stream ends long before the limit, so never 4.
  if (status != 0 && status != 1 && !(status == 3 && cmd == "connect")) std::abort();
  return 0;
}
