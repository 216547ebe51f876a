/*
 * Implements contexts as a tree of shared nodes, each with a stop source, a reason and an optional
 * deadline. A child keeps its parent alive and listens to the parent's stop token, so ending a
 * node also ends its descendants. One timer thread fires the deadlines, and done() applies a
 * passed deadline itself if it is asked before that thread gets there.
 */
#include "common/context.h"

#include <atomic>
#include <map>
#include <thread>

namespace vesk {

struct Context::Node {
  std::stop_source src;
  std::atomic<int> reason{0};  // 0 live, 1 cancelled, 2 deadline
  std::optional<TimePoint> deadline;
  std::shared_ptr<Node> parent;
  std::optional<std::stop_callback<std::function<void()>>> parentLink;

  // The exchange succeeds only from 0, so the first reason stays: a cancel after a deadline leaves
  // 2. The reason is stored before the stop request because the children's callbacks read it.
  void end(int why) {
    int expected = 0;
    reason.compare_exchange_strong(expected, why);
    src.request_stop();
  }
};

namespace {

// One thread fires every deadline; nodes are held weakly so that a finished
// operation's context is freed at once.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer t;
    return t;
  }
  void add(TimePoint at, std::weak_ptr<Context::Node> n) {
    {
      std::lock_guard g(mu_);
      q_.emplace(at, std::move(n));
    }
    cv_.notify_one();
  }

 private:
  DeadlineTimer() : th_([this](std::stop_token st) { run(st); }) {}
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (!st.stop_requested()) {
      if (q_.empty()) {
        cv_.wait(lk, st, [&] { return !q_.empty(); });
        continue;
      }
      auto it = q_.begin();
      if (SteadyClock::now() < it->first) {
        TimePoint at = it->first;
        // Sleeps until the earliest deadline but wakes for an earlier one: with the first entry
        // due in 10 s, adding one due in 2 s ends this wait and the loop picks the new head.
        cv_.wait_until(lk, st, at, [&] { return !q_.empty() && q_.begin()->first < at; });
        continue;
      }
      auto n = it->second.lock();
      q_.erase(it);
      if (n) {
        // Ending a node runs stop callbacks, and one of them may create a context with a deadline,
        // which locks mu_ in add(). Holding the lock here would deadlock.
        lk.unlock();
        n->end(2);
        lk.lock();
      }
    }
  }
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<TimePoint, std::weak_ptr<Context::Node>> q_;
  // Declared last so that the mutex, condition variable and queue exist before the thread starts
  // and outlive its join.
  std::jthread th_;
};

}  // namespace

Context Context::withCancel() const {
  auto n = std::make_shared<Node>();
  if (node_) {
    n->parent = node_;
    n->deadline = node_->deadline;
    // The callback is stored inside the child, so a strong pointer to the child would form a cycle
    // and the node would never be freed.
    std::weak_ptr<Node> weak = n;
    std::shared_ptr<Node> parent = node_;
    // If the parent has already ended, the callback runs during emplace and the child is returned
    // already ended.
    n->parentLink.emplace(node_->src.get_token(), std::function<void()>([weak, parent] {
      if (auto c = weak.lock()) c->end(parent->reason.load() == 2 ? 2 : 1);
    }));
  }
  return Context(std::move(n));
}

Context Context::withTimeout(Duration d) const { return withDeadline(SteadyClock::now() + d); }

Context Context::withDeadline(TimePoint t) const {
  Context c = withCancel();
  // An inherited deadline that is no later wins: under a parent due in 10 s, a request for 30 s
  // keeps 10 s and needs no timer entry of its own.
  if (c.node_->deadline && *c.node_->deadline <= t) return c;
  c.node_->deadline = t;
  if (SteadyClock::now() >= t) {
    c.node_->end(2);
  } else {
    DeadlineTimer::get().add(t, c.node_);
  }
  return c;
}

void Context::cancel() const {
  if (node_) node_->end(1);
}

bool Context::done() const {
  if (!node_) return false;
  if (node_->src.stop_requested()) return true;
  if (node_->deadline && SteadyClock::now() >= *node_->deadline) {
    node_->end(2);
    return true;
  }
  return false;
}

std::optional<Error> Context::err() const {
  if (!done()) return std::nullopt;
  if (node_->reason.load() == 2) return Error::timeout("context deadline exceeded");
  return Error::canceled("context canceled");
}

Error Context::errOrCanceled() const {
  auto e = err();
  return e ? *e : Error::canceled("context canceled");
}

std::optional<TimePoint> Context::deadline() const {
  if (!node_) return std::nullopt;
  return node_->deadline;
}

std::optional<Duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  auto left = *d - SteadyClock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

std::stop_token Context::token() const {
  if (!node_) return std::stop_token();
  return node_->src.get_token();
}

bool Context::sleepFor(Duration d) const {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  TimePoint end = SteadyClock::now() + d;
  // Nobody notifies cv and the predicate stays false, so only the time, the context's deadline or
  // its stop token ends the wait. The result therefore comes from the clock and done(), not from
  // wait().
  wait(cv, lk, [] { return false; }, end);
  return SteadyClock::now() >= end && !done();
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  // A background context cannot end, so there is nothing to register and the handle is null.
  if (!node_) return nullptr;
  return std::make_unique<std::stop_callback<std::function<void()>>>(node_->src.get_token(),
                                                                      std::move(fn));
}

bool realSleep(const Context& ctx, Duration d) { return ctx.sleepFor(d); }

}  // namespace vesk
