// seat-probe's decision: does the caller run as an ordinary user inside a login
// session with access to the screen?
#pragma once

#include <sys/types.h>

#include <cstdio>

#include "security_session.h"

namespace vesk::session {

struct Ids {
  uid_t real = 0;
  uid_t effective = 0;
};

// Below this real user ID are system and service accounts.
inline constexpr uid_t kFirstUserId = 500;

bool userGUIContext(const SessionGetInfoFn& getInfo, Ids ids);

// Prints {"userGUIContext":true} or {"userGUIContext":false} and a line feed;
// returns the exit status that goes with it (0 for true, 1 for false). An answer
// that cannot be written reads as false, so the status never claims more than the
// output shows.
int runProbe(const SessionGetInfoFn& getInfo, Ids ids, std::FILE* out);

}  // namespace vesk::session
