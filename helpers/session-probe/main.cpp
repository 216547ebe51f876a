// seat-probe: tells the desktop application whether it runs in an ordinary
// user's graphical login session. Reads no arguments and no input.
#include <unistd.h>

#include <cstdio>

#include "probe.h"
#include "security_session.h"

int main() {
  using namespace vesk::session;
  return runProbe(sessionGetInfo, Ids{::getuid(), ::geteuid()}, stdout);
}
