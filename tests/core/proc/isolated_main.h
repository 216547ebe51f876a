// Test programs that talk HTTP(S) run in a network namespace of their own with
// only loopback: nothing they send (a name lookup included) can leave it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "core/proc/netns.h"

namespace vesk::testing {

class IsolatedNetwork : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!enterIsolatedNetns()) {
      std::fprintf(stderr, "cannot enter a private network namespace (needs root)\n");
      std::exit(1);
    }
  }
};

}  // namespace vesk::testing
