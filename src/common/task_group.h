// Owned tasks. A TaskGroup starts threads that belong to one owner: each task gets
// the group's Context (it ends when the group stops) and is joined by wait(),
// stop() or the destructor at the latest, so no task outlives its owner. Tasks that
// have ended are joined as new ones start, so a long-lived group holds only the
// live ones.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "common/context.h"

namespace vesk {

class TaskGroup {
 public:
  TaskGroup() : TaskGroup(Context()) {}
  // Tasks also end (through their Context) when `parent` does.
  explicit TaskGroup(const Context& parent) : scope_(parent) {}
  // Stops the group: ends its Context and joins every task.
  ~TaskGroup() { stop(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn on a thread of the group.
  void go(std::function<void(const Context&)> fn);
  // Joins every task, including those started while waiting. Never call it from
  // one of the group's own tasks.
  void wait();
  // Ends the group's Context, then waits.
  void stop() {
    scope_.ctx().cancel();
    wait();
  }
  // Tasks started and not yet joined (ended ones included until they are).
  size_t count() const;
  // Tasks still running.
  size_t running() const;
  const Context& ctx() const { return scope_.ctx(); }

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> ended;
    int pid;  // the process the thread runs in
  };
  // Joins the task's thread, or forgets it in a forked child, which inherits the
  // handle but not the thread.
  static void finish(Task& t);
  void reapEndedLocked(std::list<Task>& out);

  CancelScope scope_;
  mutable std::mutex mu_;
  std::list<Task> tasks_;
};

// Joins `t`, unless this is t's own thread: an object that owns a thread and is
// destroyed from a callback that thread runs cannot join it, so the thread is
// handed to a process-wide reaper that joins it once it has ended.
void joinOrReap(std::jthread& t);

// Threads the reaper holds and has not yet joined (for tests).
size_t reaperPending();

}  // namespace vesk
