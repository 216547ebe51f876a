// A completion signal that fires once and can be waited on together with other
// events (through a callback) or alone (with a Context).
#pragma once

#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "common/context.h"

namespace vesk::core {

class Event {
 public:
  // Fires the event; later calls do nothing. Subscribers run first, so that a
  // waiter that wakes up sees their effects.
  void fire() {
    std::list<std::function<void()>> subs;
    {
      std::lock_guard g(mu_);
      if (firing_) return;
      firing_ = true;
      subs.swap(subs_);
    }
    for (auto& f : subs) f();
    {
      std::lock_guard g(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard g(mu_);
    return fired_;
  }
  // Waits until the event fires, the context ends or `until` passes; true when fired.
  bool wait(const Context& ctx, std::optional<TimePoint> until = std::nullopt) const {
    std::unique_lock lk(mu_);
    return ctx.wait(cv_, lk, [&] { return fired_; }, until);
  }
  // Calls fn once when the event fires (at once when it already has), so a
  // waiter can merge several events into its own queue or signal.
  void subscribe(std::function<void()> fn) {
    {
      std::lock_guard g(mu_);
      if (!firing_) {
        subs_.push_back(std::move(fn));
        return;
      }
    }
    fn();
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool firing_ = false;
  bool fired_ = false;
  std::list<std::function<void()>> subs_;
};

}  // namespace vesk::core
