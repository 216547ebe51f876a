// A call's outcome as one comparable text, "ok" or "<kind>: <message>", so that
// a test asserts the class callers act on and the exact message together.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::desktopupdate::testing {

inline std::string_view kindName(ErrKind k) {
  switch (k) {
    case ErrKind::Generic:
      return "Generic";
    case ErrKind::Errno:
      return "Errno";
    case ErrKind::Timeout:
      return "Timeout";
    case ErrKind::Canceled:
      return "Canceled";
    case ErrKind::Resolve:
      return "Resolve";
    case ErrKind::TLS:
      return "TLS";
    case ErrKind::Eof:
      return "Eof";
    case ErrKind::Refused:
      return "Refused";
    case ErrKind::Integrity:
      return "Integrity";
    case ErrKind::NotReady:
      return "NotReady";
    case ErrKind::Transient:
      return "Transient";
  }
  return "?";
}

inline std::string outcome(const Error& e) { return std::string(kindName(e.kind())) + ": " + e.message(); }

template <class R>
std::string outcome(const R& r) {
  return r ? std::string("ok") : outcome(r.error());
}

}  // namespace vesk::desktopupdate::testing
