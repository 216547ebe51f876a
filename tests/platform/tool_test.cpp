#include "platform/tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/scratch_dir.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

TEST(ToolRunner, RunsWithTheFixedPathAndCapturesBothStreams) {
  vesk::testing::ScratchDir dir{vesk::testing::kSharedScratch};
  std::string tool = dir.script("tool", "echo \"args=$*\"; env; echo oops >&2; read line; echo \"in=$line\"; exit 3");
  ToolRequest req;
  req.path = tool;
  req.args = {"--nwi", "a b"};
  req.input = "hello\n";
  auto r = runTool(Context::background(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status.code, 3);
  EXPECT_THAT(r->out, HasSubstr("args=--nwi a b\n"));
  EXPECT_THAT(r->out, HasSubstr("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"));
  EXPECT_THAT(r->out, ::testing::Not(HasSubstr("HOME=")));
  EXPECT_THAT(r->out, HasSubstr("in=hello\n"));
  EXPECT_EQ(r->err, "oops\n");
  auto st = r->check(tool);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), tool + ": exit status 3: oops");
  auto out = toolOutput(systemToolRunner(), Context::background(), req);
  EXPECT_FALSE(out);
}

TEST(ToolRunner, MissingToolIsAStartError) {
  ToolRequest req;
  req.path = "/nonexistent/vesk/scutil";
  auto r = runTool(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasErrno(ENOENT));
  EXPECT_EQ(r.error().message(), "fork/exec /nonexistent/vesk/scutil: No such file or directory");
}

TEST(ToolRunner, LimitKillsTheToolAndEverythingItStarted) {
  vesk::testing::ScratchDir dir{vesk::testing::kSharedScratch};
  std::string pidFile = dir.file("child.pid");
  std::string tool = dir.script("tool", "sleep 30 & echo $! > " + pidFile + "\nwait");
  ToolRequest req;
  req.path = tool;
  req.limit = 300ms;
  TimePoint t0 = SteadyClock::now();
  auto r = runTool(Context::background(), req);
  ASSERT_FALSE(r);
  EXPECT_LT(SteadyClock::now() - t0, 3s);
  EXPECT_TRUE(r.error().isTimeout());
  EXPECT_THAT(r.error().message(), HasSubstr("context deadline exceeded"));
  std::ifstream in(pidFile);
  pid_t child = 0;
  in >> child;
  ASSERT_GT(child, 0);
  // Killed: gone, or a zombie waiting for whoever adopted it.
  auto dead = [child] {
    std::ifstream st("/proc/" + std::to_string(child) + "/stat");
    std::string pid, comm, state;
    if (!(st >> pid >> comm >> state)) return true;
    return state == "Z" || state == "X";
  };
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = dead();
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the tool's own child survived";
}

TEST(ToolRunner, CallerCancellationStaysACancellation) {
  vesk::testing::ScratchDir dir{vesk::testing::kSharedScratch};
  std::string tool = dir.script("tool", "exec sleep 30");
  CancelScope scope(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    scope.ctx().cancel();
  });
  ToolRequest req;
  req.path = tool;
  req.limit = 10s;
  auto r = runTool(scope.ctx(), req);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCanceled());
}

}  // namespace
}  // namespace vesk::platform
