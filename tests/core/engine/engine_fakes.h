// Helpers shared by the engine's supervision tests: stand-in programs under the
// labels the engine starts, a bounded wait for a condition, and the names the
// tests use unqualified.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/proc/proc.h"
#include "platform/netwatch.h"
#include "support/eventually.h"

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

using vesk::testing::eventually;

// The network watch of a test's attempt task: none, so no change of the
// machine's own network reaches it.
inline std::unique_ptr<platform::NetWatch> noNetWatch(std::function<void()>) { return nullptr; }

}  // namespace vesk::core::testing

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;
using vesk::core::testing::eventually;
using vesk::core::testing::fakeProgram;
using vesk::core::testing::noNetWatch;
