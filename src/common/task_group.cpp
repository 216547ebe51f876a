#include "common/task_group.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>

#include "common/scope_exit.h"

namespace vesk {

namespace {

// A forked child has only the thread that forked: any other thread's handle it
// inherited names nothing of its own (its memory may even be reused by a new
// thread), so it must be neither joined nor detached. It is left as it is.
void forgetInherited(std::jthread& t) { static_cast<void>(new std::jthread(std::move(t))); }

}  // namespace

void TaskGroup::finish(Task& t) {
  if (!t.thread.joinable()) return;
  if (t.pid != ::getpid()) {
    forgetInherited(t.thread);
    return;
  }
  t.thread.join();
}

void TaskGroup::reapEndedLocked(std::list<Task>& out) {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->ended->load()) out.splice(out.end(), tasks_, it);
    it = next;
  }
}

void TaskGroup::go(std::function<void(const Context&)> fn) {
  std::list<Task> ended;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard g(mu_);
    reapEndedLocked(ended);
    Context ctx = scope_.ctx();
    tasks_.push_back(Task{std::jthread([fn = std::move(fn), ctx, flag] {
                            ScopeExit ended([&f = *flag] { f.store(true); });
                            fn(ctx);
                          }),
                          flag, ::getpid()});
  }
  // Outside the lock; these threads have already finished.
  for (auto& t : ended) finish(t);
}

void TaskGroup::wait() {
  for (;;) {
    std::list<Task> taken;
    {
      std::lock_guard g(mu_);
      if (tasks_.empty()) return;
      taken.swap(tasks_);
    }
    for (auto& t : taken) finish(t);
  }
}

size_t TaskGroup::count() const {
  std::lock_guard g(mu_);
  return tasks_.size();
}

size_t TaskGroup::running() const {
  std::lock_guard g(mu_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.ended->load() ? 0 : 1;
  return n;
}

namespace {

// One thread that joins threads handed over by their dying owners. It lives until
// the program ends and joins whatever is left then.
class Reaper {
 public:
  static Reaper& get() {
    static Reaper r;
    return r;
  }
  void add(std::jthread t) {
    {
      std::lock_guard g(mu_);
      q_.push_back(std::move(t));
    }
    cv_.notify_one();
  }
  size_t pending() const {
    std::lock_guard g(mu_);
    return q_.size() + (busy_ ? 1 : 0);
  }

 private:
  Reaper() : pid_(::getpid()), th_([this](std::stop_token st) { run(st); }) {}
  ~Reaper() {
    if (pid_ != ::getpid()) {
      forgetInherited(th_);
      for (auto& t : q_) forgetInherited(t);
      return;
    }
    th_.request_stop();
    th_.join();
  }
  void run(std::stop_token st) {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, st, [&] { return !q_.empty(); });
      if (q_.empty()) return;
      std::jthread t = std::move(q_.front());
      q_.pop_front();
      busy_ = true;
      lk.unlock();
      if (t.joinable()) t.join();
      lk.lock();
      busy_ = false;
    }
  }
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<std::jthread> q_;
  bool busy_ = false;
  const int pid_;
  std::jthread th_;
};

}  // namespace

void joinOrReap(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    Reaper::get().add(std::move(t));
    return;
  }
  t.join();
}

size_t reaperPending() { return Reaper::get().pending(); }

}  // namespace vesk
