// What the control client's two halves share: sending the request (ctl.cpp) and
// following the replies (ctl_reply.cpp).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "service/ctl.h"

namespace vesk::service::ctlio {

using Clock = CtlEnv::Clock;

inline void errLine(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
  std::fflush(stderr);
}
inline void outLine(const std::string& s) {
  std::string l = s + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}

// Rounded up, so that a wait never ends before its deadline.
inline int millisLeft(Clock::time_point deadline, Clock::time_point now) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<long long>(left, 1 << 30));
}

}  // namespace vesk::service::ctlio
