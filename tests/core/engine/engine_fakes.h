// Helpers shared by the engine's supervision tests: stand-in programs under the
// labels the engine starts, and a bounded wait for a condition.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/proc/proc.h"

namespace vesk::core::testing {

// A shell script started as the named program (the Xray label only runs as an
// unprivileged user, sing-box as the service).
inline std::shared_ptr<Proc> fakeProgram(const char* label, const std::string& script = "exec sleep 30") {
  std::optional<ProcessIdentity> id;
  if (std::string(label) == kLabelXray) id = ProcessIdentity{65534, 65534};
  auto p = startProcAs(label, "/bin/sh", {"-c", script}, {}, "", id);
  EXPECT_TRUE(p) << (p ? "" : p.error().message());
  return p ? *p : nullptr;
}

// Polls `pred` until it holds or `limit` passes; its last value.
template <class F>
bool eventually(F pred, Duration limit = std::chrono::seconds(5)) {
  const TimePoint end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace vesk::core::testing
