// Counts tasks still running so that an owner can wait for all of them.
#pragma once

#include <condition_variable>
#include <mutex>

namespace vesk {

class WaitGroup {
 public:
  void add(int n = 1) {
    std::lock_guard g(mu_);
    n_ += n;
  }
  void done() {
    std::lock_guard g(mu_);
    if (--n_ <= 0) {
      n_ = 0;
      cv_.notify_all();
    }
  }
  void wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return n_ == 0; });
  }
  int count() const {
    std::lock_guard g(mu_);
    return n_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

}  // namespace vesk
