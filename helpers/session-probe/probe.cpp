/*
 * Decides whether the caller works in its own graphical login session and reports the answer
 * twice, as one line of JSON and as the exit status.
 */
#include "probe.h"

namespace vesk::session {

bool userGUIContext(const SessionGetInfoFn& getInfo, Ids ids) {
  SecuritySessionId id = 0;
  SessionAttributeBits bits = 0;
  if (!getInfo || getInfo(kCallerSecuritySession, &id, &bits) != kErrSessionSuccess) return false;
  if (ids.real < kFirstUserId) return false;
  // Changed privileges (a set-user-ID program) are not the user's own context.
  if (ids.effective != ids.real) return false;
  return (bits & kSessionHasGraphicAccess) != 0;
}

int runProbe(const SessionGetInfoFn& getInfo, Ids ids, std::FILE* out) {
  const bool gui = userGUIContext(getInfo, ids);
  const int written = std::fprintf(out, "{\"userGUIContext\":%s}\n", gui ? "true" : "false");
  // Flushing first brings out an error that buffering had held back, before the status is chosen.
  if (std::fflush(out) != 0 || written < 0 || std::ferror(out)) return 1;
  return gui ? 0 : 1;
}

}  // namespace vesk::session
