/*
 * Checks a guard that runs a callable when its scope ends: through normal exit, exceptions,
 * release, moves and nesting. The callables record their runs in locals declared before the
 * guards, so those locals outlive them.
 */
#include "common/scope_exit.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vesk {
namespace {

// Each way out of a scope, and whether the clean-up must have run by then.
TEST(ScopeExit, RunsOnceOnEveryWayOutUnlessReleased) {
  struct Row {
    std::string name;
    bool release;
    bool throwOut;
    int want;
  };
  const std::vector<Row> rows = {
      {"falls off the end", false, false, 1},
      {"leaves by an exception", false, true, 1},
      {"released, falls off the end", true, false, 0},
      {"released, leaves by an exception", true, true, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    int ran = 0;
    try {
      // The guard lives inside the try block, so unwinding destroys it before the handler is
      // entered and ran is final by the check below.
      ScopeExit g([&] { ++ran; });
      EXPECT_TRUE(g.armed());
      if (r.release) g.release();
      EXPECT_EQ(g.armed(), !r.release);
      if (r.throwOut) throw std::runtime_error("out");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ran, r.want);
  }
}

TEST(ScopeExit, AMovedGuardRunsOnlyInItsNewOwner) {
  int ran = 0;
  // A lambda's type cannot be spelled out, so std::function gives the guard a type the optional
  // can name.
  std::optional<ScopeExit<std::function<void()>>> outer;
  {
    ScopeExit<std::function<void()>> inner([&] { ++ran; });
    outer.emplace(std::move(inner));
    EXPECT_FALSE(inner.armed());
  }
  EXPECT_EQ(ran, 0);  // the moved-from guard left nothing to run
  outer.reset();
  EXPECT_EQ(ran, 1);
}

TEST(ScopeExit, GuardsRunInReverseOrderOfTheirMaking) {
  std::vector<int> order;
  {
    ScopeExit a([&] { order.push_back(1); });
    ScopeExit b([&] { order.push_back(2); });
  }
  // b is destroyed first and pushes 2, then a pushes 1.
  EXPECT_EQ(order, (std::vector<int>{2, 1}));
}

}  // namespace
}  // namespace vesk
