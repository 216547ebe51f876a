// Bounded queues between tasks. Capacities are explicit; nothing grows without bound.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "common/context.h"

namespace vesk {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity ? capacity : 1) {}

  // Adds without waiting; false when full or closed.
  bool tryPush(T v) {
    {
      std::lock_guard g(mu_);
      if (closed_ || q_.size() >= cap_) return false;
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return true;
  }

  // Adds, dropping the oldest entry when full, so a slow reader never blocks the
  // writer. Returns how many entries were dropped (0 or 1); nothing when closed.
  size_t pushDropOldest(T v) {
    size_t dropped = 0;
    {
      std::lock_guard g(mu_);
      if (closed_) return 0;
      if (q_.size() >= cap_) {
        q_.pop_front();
        dropped = 1;
      }
      q_.push_back(std::move(v));
    }
    cv_.notify_all();
    return dropped;
  }

  // Waits for room; false when the context ended or the queue closed.
  bool push(T v, const Context& ctx) {
    std::unique_lock lk(mu_);
    if (!ctx.wait(cv_, lk, [&] { return closed_ || q_.size() < cap_; }) || closed_) return false;
    q_.push_back(std::move(v));
    lk.unlock();
    cv_.notify_all();
    return true;
  }

  // Waits for an entry; nullopt when the context ended, or the queue is closed and empty.
  std::optional<T> pop(const Context& ctx, std::optional<TimePoint> until = std::nullopt) {
    std::unique_lock lk(mu_);
    if (!ctx.wait(cv_, lk, [&] { return closed_ || !q_.empty(); }, until) || q_.empty())
      return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  std::optional<T> tryPop() {
    std::unique_lock lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    lk.unlock();
    cv_.notify_all();
    return v;
  }

  void close() {
    {
      std::lock_guard g(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  bool closed() const {
    std::lock_guard g(mu_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard g(mu_);
    return q_.size();
  }
  size_t capacity() const { return cap_; }

 private:
  const size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> q_;
  bool closed_ = false;
};

// A one-slot signal: any number of notify() calls before a take become one.
class Signal {
 public:
  void notify() {
    {
      std::lock_guard g(mu_);
      set_ = true;
    }
    cv_.notify_all();
  }
  // Takes a pending signal without waiting.
  bool tryTake() {
    std::lock_guard g(mu_);
    bool was = set_;
    set_ = false;
    return was;
  }
  // Waits for a signal (or `until`); false when the context ended or time ran out first.
  bool wait(const Context& ctx, std::optional<TimePoint> until = std::nullopt) {
    std::unique_lock lk(mu_);
    if (!ctx.wait(cv_, lk, [&] { return set_; }, until)) return false;
    set_ = false;
    return true;
  }
  bool pending() const {
    std::lock_guard g(mu_);
    return set_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool set_ = false;
};

}  // namespace vesk
