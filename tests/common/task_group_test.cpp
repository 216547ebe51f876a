#include "common/task_group.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, DestructionEndsTheContextAndJoinsEveryTask) {
  std::atomic<int> finished{0};
  {
    TaskGroup g;
    for (int i = 0; i < 3; ++i)
      g.go([&](const Context& ctx) {
        // Would run for a minute unless the group's end reaches it.
        ctx.sleepFor(60s);
        finished.fetch_add(1);
      });
    EXPECT_EQ(g.count(), 3u);
  }
  // Every task has returned by the time the owner is gone.
  EXPECT_EQ(finished.load(), 3);
}

TEST(TaskGroup, WaitJoinsWithoutEndingTheContext) {
  TaskGroup g;
  std::atomic<bool> sawLive{false};
  g.go([&](const Context& ctx) {
    std::this_thread::sleep_for(50ms);
    sawLive = !ctx.done();
  });
  g.wait();
  EXPECT_TRUE(sawLive.load());
  EXPECT_EQ(g.count(), 0u);
  EXPECT_FALSE(g.ctx().done());
}

TEST(TaskGroup, EndedTasksAreJoinedAsNewOnesStart) {
  TaskGroup g;
  for (int i = 0; i < 50; ++i) g.go([](const Context&) {});
  // Let them all end, then one more start joins them.
  auto end = SteadyClock::now() + 5s;
  while (g.running() > 0 && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(g.running(), 0u);
  g.go([](const Context& ctx) { ctx.sleepFor(60s); });
  EXPECT_EQ(g.count(), 1u);
  EXPECT_EQ(g.running(), 1u);
}

TEST(TaskGroup, ParentContextEndsTheTasks) {
  CancelScope parent{Context()};
  TaskGroup g(parent.ctx());
  std::atomic<bool> ended{false};
  g.go([&](const Context& ctx) {
    ctx.sleepFor(60s);
    ended = true;
  });
  parent.ctx().cancel();
  g.wait();
  EXPECT_TRUE(ended.load());
}

TEST(TaskGroup, ForkedChildForgetsInheritedTasksInsteadOfJoiningThem) {
  TaskGroup g;
  g.go([](const Context& ctx) { ctx.sleepFor(60s); });  // still running at the fork
  g.go([](const Context&) {});                          // ended before it
  auto end = SteadyClock::now() + 5s;
  while (g.running() != 1 && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(g.running(), 1u);
  // The child has none of those threads: joining their handles would hang it.
  EXPECT_EXIT(
      {
        ::alarm(5);
        std::atomic<bool> ran{false};
        g.go([&](const Context&) { ran = true; });
        g.wait();
        std::_Exit(ran.load() && g.count() == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// An owner destroyed on its own thread (from a callback that thread runs) hands
// the thread to the reaper instead of joining itself.
struct SelfOwned {
  std::jthread t;
  ~SelfOwned() { joinOrReap(t); }
};

TEST(JoinOrReap, OwnThreadIsHandedToTheReaperAndJoinedThere) {
  auto owner = std::make_shared<SelfOwned>();
  std::atomic<bool> go{false}, released{false};
  auto holder = std::make_shared<std::shared_ptr<SelfOwned>>(owner);
  owner->t = std::jthread([holder, &go, &released] {
    while (!go.load()) std::this_thread::sleep_for(1ms);
    holder->reset();  // the last owner lets go here, on the owned thread
    released = true;
  });
  owner.reset();
  go = true;
  auto end = SteadyClock::now() + 5s;
  while (!released.load() && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(released.load());
  while (reaperPending() > 0 && SteadyClock::now() < end) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(reaperPending(), 0u);
}

TEST(JoinOrReap, OtherThreadIsJoinedAtOnce) {
  std::atomic<bool> ran{false};
  std::jthread t([&] {
    std::this_thread::sleep_for(20ms);
    ran = true;
  });
  joinOrReap(t);
  EXPECT_FALSE(t.joinable());
  EXPECT_TRUE(ran.load());
}

}  // namespace
}  // namespace vesk
