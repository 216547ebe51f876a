/*
 * Checks how cancellation and deadlines travel down a context tree, and how the bounded queue and
 * the signal behave when full, closed, repeated or waited on. The blocking queue cases use a
 * helper thread that pushes or cancels after 20 ms while the test thread waits.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/context.h"
#include "common/queue.h"

using namespace vesk;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenNotParents) {
  Context root;
  Context parent = root.withCancel();
  Context child = parent.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = parent.withCancel();

  // Cancelling the middle of the tree separates the directions: the grandchild ends, while the
  // parent and the sibling stay live.
  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());
  ASSERT_TRUE(grandchild.err());
  EXPECT_TRUE(grandchild.err()->isCanceled());

  parent.cancel();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(root.done());
  root.cancel();  // the background context never ends
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsWaitsAndChildren) {
  Context ctx = Context().withTimeout(50ms);
  Context child = ctx.withCancel();
  EXPECT_TRUE(child.deadline().has_value());
  auto start = SteadyClock::now();
  // sleepFor is false when the context cuts the sleep short. The 50 ms deadline must beat the 10 s
  // request, with 5 s as slack for a loaded machine.
  EXPECT_FALSE(child.sleepFor(10s));
  auto took = SteadyClock::now() - start;
  EXPECT_LT(took, 5s);
  ASSERT_TRUE(child.err());
  EXPECT_TRUE(child.err()->isTimeout());
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");

  // A child's own later deadline does not extend its parent's.
  Context p = Context().withTimeout(30ms);
  Context c = p.withTimeout(1h);
  EXPECT_LE(*c.deadline(), *p.deadline());
}

TEST(Context, OnDoneRunsOnceAndCanBeDropped) {
  Context ctx = Context().withCancel();
  std::atomic<int> calls{0};
  // The registration must stay alive in reg; the one below dies with its block before the cancel,
  // so it does not fire.
  auto reg = ctx.onDone([&] { ++calls; });
  std::atomic<int> dropped{0};
  { auto gone = ctx.onDone([&] { ++dropped; }); }
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(dropped.load(), 0);
  // Registering on an ended context runs at once.
  auto late = ctx.onDone([&] { ++calls; });
  EXPECT_EQ(calls.load(), 2);
}

TEST(Context, FullSleepReportsTrue) {
  EXPECT_TRUE(Context().sleepFor(5ms));
  EXPECT_TRUE(Context().withTimeout(1h).sleepFor(5ms));
}

TEST(BoundedQueue, DropOldestKeepsNewest) {
  BoundedQueue<int> q(16);
  size_t dropped = 0;
  // Pushing 1 to 20 into 16 slots discards 1, 2, 3 and 4, which leaves 5 at the front.
  for (int i = 1; i <= 20; ++i) dropped += q.pushDropOldest(i);
  EXPECT_EQ(dropped, 4u);
  EXPECT_EQ(q.size(), 16u);
  EXPECT_EQ(*q.tryPop(), 5);
}

TEST(BoundedQueue, TryPushRefusesWhenFullAndPopWaits) {
  BoundedQueue<int> q(1);
  EXPECT_TRUE(q.tryPush(1));
  EXPECT_FALSE(q.tryPush(2));
  EXPECT_EQ(*q.pop(Context()), 1);

  // Declared after the queue, the thread is joined before the queue is destroyed. The 10 s limit
  // below turns a lost wake-up into a failure, not a hang.
  std::jthread producer([&] {
    std::this_thread::sleep_for(20ms);
    q.tryPush(7);
  });
  EXPECT_EQ(q.pop(Context().withTimeout(10s)), 7);
}

TEST(BoundedQueue, PopEndsOnCancelAndClose) {
  BoundedQueue<int> q(4);
  Context ctx = Context().withCancel();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    ctx.cancel();
  });
  EXPECT_FALSE(q.pop(ctx).has_value());

  q.tryPush(3);
  q.close();
  EXPECT_FALSE(q.tryPush(4));
  EXPECT_EQ(q.pop(Context()), 3);  // what was queued before close still drains
  EXPECT_FALSE(q.pop(Context()).has_value());
}

TEST(Signal, AbsorbsRepeats) {
  Signal s;
  s.notify();
  s.notify();
  s.notify();
  // Three notifies leave one pending wake-up: this wait takes it, and nothing is left for tryTake
  // or the next wait.
  EXPECT_TRUE(s.wait(Context().withTimeout(1s)));
  EXPECT_FALSE(s.tryTake());
  EXPECT_FALSE(s.wait(Context().withTimeout(20ms)));
  s.notify();
  EXPECT_TRUE(s.tryTake());
}
