// Whole milliseconds as the service's logs, statistics and records show them:
// of a span, since a moment on the steady clock, and of the wall clock since
// the Unix epoch.
#pragma once

#include <chrono>
#include <cstdint>

#include "common/context.h"

namespace vesk {

// Truncated towards zero, as std::chrono::duration_cast is.
inline int64_t millis(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

inline int64_t millisSince(TimePoint start) { return millis(SteadyClock::now() - start); }

inline int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace vesk
