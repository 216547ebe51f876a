// The security-session query the probe relies on: information about the caller's
// own login session. On this platform the login manager (logind) knows the
// sessions; its answer is turned into the session attribute bits the probe reads.
#pragma once

#include <cstdint>
#include <functional>

namespace vesk::session {

using OSStatus = std::int32_t;
using SecuritySessionId = std::uint32_t;
using SessionAttributeBits = std::uint32_t;

// "The caller's own session": all bits set.
inline constexpr SecuritySessionId kCallerSecuritySession = static_cast<SecuritySessionId>(-1);

inline constexpr SessionAttributeBits kSessionHasGraphicAccess = 0x0010;
inline constexpr SessionAttributeBits kSessionHasTty = 0x0020;
inline constexpr SessionAttributeBits kSessionIsRemote = 0x1000;

inline constexpr OSStatus kErrSessionSuccess = 0;
inline constexpr OSStatus kErrSessionInvalidId = -60500;
inline constexpr OSStatus kErrSessionInternal = -60008;

// The query as the probe calls it; tests put their own answers in its place.
using SessionGetInfoFn =
    std::function<OSStatus(SecuritySessionId session, SecuritySessionId* sessionId,
                           SessionAttributeBits* attributes)>;

// This platform's answer, from logind's record of the caller's session. Only the
// caller's own session can be asked about. The session has graphics access when
// it is a graphical one (X11, Wayland, Mir) and belongs to the caller's real user:
// another user's display is not the caller's to use.
OSStatus sessionGetInfo(SecuritySessionId session, SecuritySessionId* sessionId,
                        SessionAttributeBits* attributes);

}  // namespace vesk::session
