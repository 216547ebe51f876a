// Cancellation for tasks: a Context ends when it is cancelled, when its deadline
// passes, or when its parent ends. Waits take a Context and return early when it
// ends. Built on std::stop_source so that condition_variable_any can wait on it
// without lost wake-ups.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "common/error.h"

namespace vesk {

using SteadyClock = std::chrono::steady_clock;
using Duration = SteadyClock::duration;
using TimePoint = SteadyClock::time_point;

class Context {
 public:
  // A background context: never ends by itself; cancel() is a no-op.
  Context() = default;
  static Context background() { return Context(); }

  // A child that ends when this one does, or when cancelled itself.
  Context withCancel() const;
  Context withTimeout(Duration d) const;
  Context withDeadline(TimePoint t) const;

  // Ends this context and its descendants (with a cancellation error).
  void cancel() const;
  bool done() const;
  // Error::canceled or Error::timeout("context deadline exceeded"); nullopt while live.
  std::optional<Error> err() const;
  // err() or a cancellation error (for code that already knows the context ended).
  Error errOrCanceled() const;
  std::optional<TimePoint> deadline() const;
  // Time left before the deadline (nullopt without one; zero when passed).
  std::optional<Duration> remaining() const;

  std::stop_token token() const;

  // Sleeps for d or until the context ends; true when the full time passed.
  bool sleepFor(Duration d) const;

  // Waits on cv until pred() holds, the context ends or `until` passes (when given).
  // Returns pred().
  template <class Lock, class Pred>
  bool wait(std::condition_variable_any& cv, Lock& lk, Pred pred,
            std::optional<TimePoint> until = std::nullopt) const {
    std::optional<TimePoint> end = deadline();
    if (until && (!end || *until < *end)) end = until;
    if (end) return cv.wait_until(lk, token(), *end, pred);
    return cv.wait(lk, token(), pred);
  }

  // Runs fn once when the context ends (at once if it already has). The callback is
  // unregistered when the returned handle is destroyed; destruction waits for a
  // callback that is running on another thread.
  using Registration = std::unique_ptr<std::stop_callback<std::function<void()>>>;
  Registration onDone(std::function<void()> fn) const;

  struct Node;

 private:
  explicit Context(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

// A cancellable owner of a Context: cancels it when destroyed.
class CancelScope {
 public:
  explicit CancelScope(const Context& parent) : ctx_(parent.withCancel()) {}
  ~CancelScope() { ctx_.cancel(); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;
  const Context& ctx() const { return ctx_; }

 private:
  Context ctx_;
};

// Injectable sleep for long fixed waits (retries, back-off, polling): returns true
// when the full time passed, false when the context ended first.
using SleepFn = std::function<bool(const Context&, Duration)>;
bool realSleep(const Context& ctx, Duration d);

}  // namespace vesk
