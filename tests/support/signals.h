// Termination signals taken synchronously: a fake blocks them before it starts any
// thread (threads inherit the mask) and later waits for one with sigwait.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace vesk::testing {

// Blocks `signals` in the calling thread and returns them as the set to sigwait on.
inline sigset_t blockSignals(std::initializer_list<int> signals = {SIGTERM, SIGINT}) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

}  // namespace vesk::testing
