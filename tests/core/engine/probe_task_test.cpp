// The probe on a task of its own: its result reaches the reader through the
// one-slot queue, the reader may give up, and no probe outlives its owner.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/probe_task.h"

using namespace vesk;
using namespace vesk::core;
using namespace std::chrono_literals;

namespace {

const Trace kExit{.IP = "203.0.113.20", .Loc = "DE", .Via = kViaSystem};

// A probe that answers only when its context ends, as a probe stuck in a name
// lookup does at its limit.
ProbeTask::Probe stuck(std::atomic<bool>& ended) {
  return [&ended](const Context& ctx) -> Result<Trace> {
    ctx.sleepFor(60s);
    ended = true;
    return fail(ctx.errOrCanceled());
  };
}

TEST(ProbeTask, HandsOverTheResultOnEitherKindOfTask) {
  TaskGroup group;
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "own task" : "group's task");
    auto probe = [](const Context&) -> Result<Trace> { return kExit; };
    std::unique_ptr<ProbeTask> t =
        own ? std::make_unique<ProbeTask>(Context(), probe) : std::make_unique<ProbeTask>(group, Context(), probe);
    auto r = t->take(Context());
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->IP, kExit.IP);
    EXPECT_EQ((*r)->Loc, kExit.Loc);
  }
}

TEST(ProbeTask, AReaderThatGivesUpGetsNothingAndTheOwnerStillEndsTheProbe) {
  std::atomic<bool> ended{false};
  {
    ProbeTask t(Context(), stuck(ended));
    // The reader's own limit passes first.
    EXPECT_FALSE(t.take(Context(), SteadyClock::now() + 20ms).has_value());
    CancelScope reader{Context()};
    reader.ctx().cancel();
    EXPECT_FALSE(t.take(reader.ctx()).has_value());
    EXPECT_FALSE(t.ctx().done());
  }
  // Its own task is joined when the owner goes, after the probe was cancelled.
  EXPECT_TRUE(ended.load());
}

TEST(ProbeTask, OnAGroupTheProbeEndsWithItsOwnerOrWithTheGroup) {
  std::atomic<bool> byOwner{false}, byGroup{false};
  TaskGroup group;
  { ProbeTask t(group, Context(), stuck(byOwner)); }
  group.wait();  // returns only because the owner's end cancelled the probe
  EXPECT_TRUE(byOwner.load());

  auto outlived = std::make_unique<ProbeTask>(group, Context(), stuck(byGroup));
  group.stop();  // the group going away ends a probe whose owner is still there
  EXPECT_TRUE(byGroup.load());
  EXPECT_TRUE(outlived->ctx().done());
}

TEST(ProbeTask, TheParentContextEndsTheProbe) {
  std::atomic<bool> ended{false};
  CancelScope parent{Context()};
  ProbeTask t(parent.ctx(), stuck(ended));
  parent.ctx().cancel();
  auto r = t.take(Context());
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_TRUE(r->error().isCanceled());
  EXPECT_TRUE(ended.load());
}

}  // namespace
