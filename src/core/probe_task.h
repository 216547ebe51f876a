// A probe on a task of its own, its one result handed over through a one-slot
// queue: the probe never waits for its reader, and the reader may stop waiting
// at any moment (a name lookup in progress cannot be abandoned by the HTTP
// client, so a probe may overrun its context).
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "common/context.h"
#include "common/error.h"
#include "common/queue.h"
#include "common/task_group.h"
#include "core/probe/probe.h"

namespace vesk::core {

class ProbeTask {
 public:
  using Probe = std::function<Result<Trace>(const Context&)>;

  // On a task this object owns: its end cancels the probe and joins the task.
  ProbeTask(const Context& parent, Probe probe) : ctx_(parent.withCancel()), own_(std::make_unique<TaskGroup>()) {
    start(*own_, std::move(probe));
  }
  // On a task of `group`, which may outlive this object and joins the task
  // itself: this object's end cancels the probe, and so does the group's.
  ProbeTask(TaskGroup& group, const Context& parent, Probe probe) : ctx_(parent.withCancel()) {
    start(group, std::move(probe));
  }
  ~ProbeTask() { ctx_.cancel(); }
  ProbeTask(const ProbeTask&) = delete;
  ProbeTask& operator=(const ProbeTask&) = delete;

  // The result, or nothing when `ctx` ended (or `until` passed) first.
  std::optional<Result<Trace>> take(const Context& ctx, std::optional<TimePoint> until = std::nullopt) {
    return out_->pop(ctx, until);
  }
  // The probe's own context.
  const Context& ctx() const { return ctx_; }
  void cancel() const { ctx_.cancel(); }

 private:
  void start(TaskGroup& group, Probe probe) {
    group.go([ctx = ctx_, out = out_, probe = std::move(probe)](const Context& groupLife) {
      auto link = groupLife.onDone([ctx] { ctx.cancel(); });
      out->tryPush(probe(ctx));
    });
  }

  Context ctx_;
  std::shared_ptr<BoundedQueue<Result<Trace>>> out_ = std::make_shared<BoundedQueue<Result<Trace>>>(1);
  // Declared last: joined first, after the destructor has cancelled the probe.
  std::unique_ptr<TaskGroup> own_;
};

}  // namespace vesk::core
