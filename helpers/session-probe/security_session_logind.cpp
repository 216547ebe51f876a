/*
 * Answers the session query from logind: it finds the calling process's session, then looks up
 * owner, type, terminal and remoteness by that session's name and folds them into attribute bits.
 * Without a session or an owner the query fails; a failed lookup of the other three only leaves
 * its bit clear.
 */
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "security_session.h"

namespace vesk::session {

namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

bool graphicalType(std::string_view type) {
  return type == "x11" || type == "wayland" || type == "mir";
}

// logind names most sessions with a number; others ("c1") have no number to give.
SecuritySessionId numericId(const char* name) {
  char* end = nullptr;
  unsigned long v = std::strtoul(name, &end, 10);
  // Zero marks a name that is not a plain number: "c1" has no leading digits and "12a" leaves a
  // tail. The all-ones value is refused too, because it means "the caller's own session".
  if (end == name || *end != '\0' || v >= kCallerSecuritySession) return 0;
  return static_cast<SecuritySessionId>(v);
}

}  // namespace

OSStatus sessionGetInfo(SecuritySessionId session, SecuritySessionId* sessionId,
                        SessionAttributeBits* attributes) {
  if (session != kCallerSecuritySession) return kErrSessionInvalidId;

  char* raw = nullptr;
  if (sd_pid_get_session(0, &raw) < 0 || raw == nullptr) return kErrSessionInvalidId;
  CString name(raw);

  uid_t owner = 0;
  if (sd_session_get_uid(name.get(), &owner) < 0) return kErrSessionInternal;

  SessionAttributeBits bits = 0;
  // raw still holds the pointer that name owns; clearing it keeps that pointer from passing the
  // null check and being freed twice.
  raw = nullptr;
  if (sd_session_get_type(name.get(), &raw) >= 0 && raw != nullptr) {
    CString type(raw);
    if (graphicalType(type.get()) && owner == ::getuid()) bits |= kSessionHasGraphicAccess;
  }
  raw = nullptr;
  if (sd_session_get_tty(name.get(), &raw) >= 0 && raw != nullptr) {
    CString tty(raw);
    if (tty.get()[0] != '\0') bits |= kSessionHasTty;
  }
  if (sd_session_is_remote(name.get()) > 0) bits |= kSessionIsRemote;

  if (sessionId) *sessionId = numericId(name.get());
  if (attributes) *attributes = bits;
  return kErrSessionSuccess;
}

}  // namespace vesk::session
