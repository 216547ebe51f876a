// A bounded wait for a condition in tests.
#pragma once

#include <chrono>
#include <thread>

namespace vesk::testing {

// Polls `pred` until it holds or `limit` passes; its last value.
template <class F>
bool eventually(F pred, std::chrono::steady_clock::duration limit = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace vesk::testing
