/*
 * Runs small shell scripts in place of the real cores and checks how a child process is started,
 * observed and stopped. A typical test writes a script into a scratch directory, starts it, then
 * waits for Done() or for a known output line before judging the output ring, exit code and error.
 * That wait matters, because signals and assertions would otherwise race with the script. Starting
 * a child as kOwner needs the privilege to change user. The last test goes below Proc and
 * exercises platform::spawn directly.
 */
#include "core/proc/proc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "core/proc/cores.h"
#include "core/proc/ports.h"
#include "common/task_group.h"
#include "platform/process.h"
#include "support/scratch_dir.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using vesk::testing::ScratchDir;

// User and group differ, so a swap of the two would show up in the reported ids.
constexpr ProcessIdentity kOwner{4242, 4343};

// Waits until the ring holds a line equal to `line` (or the time runs out).
bool waitForLine(Proc& p, const std::string& line, Duration limit = 5s) {
  TimePoint end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    auto lines = p.Out.Lines();
    // Compares whole lines, so "ready" does not match "ready now". A script that dies without
    // printing costs the full limit.
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Keeps order and duplicates: with prefix "env ", the line "env LANG=C" yields "LANG=C". An
// ElementsAre on the result therefore also fails on extra or repeated lines.
std::vector<std::string> withPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (l.starts_with(prefix)) out.push_back(l.substr(prefix.size()));
  return out;
}

// A core that reports who it runs as, where, with what environment and input.
const char* kReporter = R"SH(echo "ids $(id -u) $(id -g) [$(id -G)]"
echo "cwd $(pwd)"
echo "args $*"
tr '\0' '\n' < /proc/$$/environ | sed 's/^/env /'
sed 's/^/stdin /'
echo end)SH";

TEST(StartProc, XrayRunsAsOwnerWithExactlyTheFixedEnvironment) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  dir.script("xray", kReporter);
  auto p = startXray(dir.path(), "{\"log\":{}}\nsecond line\n", kOwner);
  ASSERT_TRUE(p) << p.error().message();
  // The script's last sed reads to end of input, so a stdin left open would keep it running and
  // this wait would time out.
  ASSERT_TRUE((*p)->Done().wait(Context::background(), SteadyClock::now() + 10s));
  auto lines = (*p)->Out.Lines();
  EXPECT_EQ((*p)->Name, "xray");
  // The bracketed part lists all groups of the child: a lone 4343 shows that no supplementary
  // group of the test process was carried over.
  EXPECT_THAT(withPrefix(lines, "ids "), ElementsAre("4242 4343 [4343]"));
  EXPECT_THAT(withPrefix(lines, "cwd "), ElementsAre(dir.path()));
  EXPECT_THAT(withPrefix(lines, "args "), ElementsAre("run -c stdin:"));
  // /proc/$$/environ holds the environment given at exec, so variables the shell sets for itself
  // later do not appear here.
  EXPECT_THAT(withPrefix(lines, "env "),
              ElementsAre("PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C", "HOME=/var/empty", "TMPDIR=/private/tmp",
                          "XRAY_LOCATION_ASSET=" + dir.path()));
  EXPECT_THAT(withPrefix(lines, "stdin "), ElementsAre("{\"log\":{}}", "second line"));
  EXPECT_EQ((*p)->exitCode(), 0);
  EXPECT_FALSE((*p)->err().has_value());
}

TEST(StartProc, SingBoxRunsAsTheServiceWithNoExtraEnvironment) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  dir.script("sing-box", kReporter);
  auto p = startSingBox(dir.path(), "{}");
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Done().wait(Context::background(), SteadyClock::now() + 10s));
  auto lines = (*p)->Out.Lines();
  // The trailing space ends the number: without it, uid 50 would also match a line starting with
  // 501.
  EXPECT_THAT(withPrefix(lines, "ids "), ElementsAre(::testing::StartsWith(std::to_string(::getuid()) + " ")));
  EXPECT_THAT(withPrefix(lines, "args "), ElementsAre("run -c stdin --disable-color"));
  EXPECT_THAT(withPrefix(lines, "env "), ElementsAre("PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C",
                                                     "HOME=/var/empty", "TMPDIR=/private/tmp"));
}

// The directory exists but is empty and the Xray owner is acceptable, so the absent program is the
// one reason to refuse.
TEST(StartProc, MissingProgramStartsNothing) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  auto p = startXray(dir.path(), "{}", kOwner);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "не найден файл ядра xray");
  auto s = startSingBox(dir.path(), "{}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "не найден файл ядра sing-box");
}

// One rejected start: `label` selects the rules applied, `want` is the complete error text, and
// `name` identifies the row in a failure message.
struct Refusal {
  const char* name;
  std::string label;
  std::vector<std::string> env;
  std::optional<ProcessIdentity> identity;
  std::string want;
};

TEST(StartProc, RefusedEnvironmentOrIdentityStartsNothing) {
  const std::string env = "недопустимая переменная окружения ядра";
  const std::string ident = "Xray на macOS требует непривилегированного владельца";
  // Each row breaks one rule, so the message tells which check refused it. ProcessIdentity{0, 20}
  // shows that uid 0 is enough for a refusal, even with a non-zero group.
  const std::vector<Refusal> cases = {
      {"relative asset dir", "xray", {"XRAY_LOCATION_ASSET=relative/dir"}, kOwner, env},
      {"relative asset dir, check core", "xray-check", {"XRAY_LOCATION_ASSET=relative/dir"}, kOwner, env},
      {"other variable for xray", "xray", {"LD_PRELOAD=/tmp/x.so"}, kOwner, env},
      {"asset entry too short", "xray", {"XRAY_LOCATION_ASSET="}, kOwner, env},
      {"any entry for sing-box", "sing-box", {"XRAY_LOCATION_ASSET=/abs/dir"}, std::nullopt, env},
      {"xray without identity", "xray", {}, std::nullopt, ident},
      {"xray as root", "xray", {}, ProcessIdentity{0, 0}, ident},
      {"check core as root", "xray-check", {}, ProcessIdentity{0, 20}, ident},
      {"sing-box with identity", "sing-box", {}, kOwner, ident},
      {"unknown label", "other", {}, kOwner, ident},
  };
  ScratchDir dir{vesk::testing::kSharedScratch};
  // Must be writable by the unprivileged owner, or its absence after a refusal would prove
  // nothing.
  std::string marker = dir.writable("started");
  std::string prog = dir.script("core", "touch " + marker);
  for (const auto& c : cases) {
    auto p = startProcAs(c.label, prog, {}, c.env, "", c.identity);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.want) << c.name;
  }
  // The refusals were made before anything ran.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The same program with acceptable settings does start.
  auto p = startProcAs("xray-check", prog, {}, {"XRAY_LOCATION_ASSET=/"}, "", kOwner);
  ASSERT_TRUE(p) << p.error().message();
  (*p)->Done().wait(Context::background(), SteadyClock::now() + 10s);
  // Confirms that the script can create the marker, which gives the earlier absence check its
  // meaning.
  EXPECT_TRUE(std::filesystem::exists(marker));
}

TEST(StartProc, RingKeepsTheLastSixtyLinesOfBothStreams) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  // Prints 100 numbered lines, even ones to stderr and odd ones padded with spaces to stdout, with
  // an empty line after each.
  std::string prog = dir.script("xray",
                                "i=1; while [ $i -le 100 ]; do if [ $((i % 2)) -eq 0 ]; then echo \"line $i\" >&2; "
                                "else echo \"  line $i  \"; fi; echo; i=$((i+1)); done");
  auto p = startProcAs("xray", prog, {}, {}, "", kOwner);
  ASSERT_TRUE(p) << p.error().message();
  ASSERT_TRUE((*p)->Done().wait(Context::background(), SteadyClock::now() + 10s));
  auto lines = (*p)->Out.Lines();
  ASSERT_EQ(lines.size(), 60u);
  EXPECT_EQ(lines.front(), "line 41");
  EXPECT_EQ(lines[1], "line 42");
  EXPECT_EQ(lines.back(), "line 100");
}

TEST(StartProc, OutputHeldOpenByAGrandchildIsCollectedForAtMostTwoSeconds) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  // The background sleep inherits the output pipe and outlives the core.
  std::string pidFile = dir.writable("bg.pid");
  std::string prog = dir.script("xray", "echo before; sleep 30 & echo $! > " + pidFile + "; echo after; exit 4");
  auto p = startProcAs("xray", prog, {}, {}, "", kOwner);
  ASSERT_TRUE(p) << p.error().message();
  TimePoint t0 = SteadyClock::now();
  ASSERT_TRUE((*p)->Done().wait(Context::background(), t0 + 10s));
  // End of file on the pipe would come only when the sleep exits after 30 s, so finishing early
  // proves that collection does not wait for it.
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_THAT((*p)->Out.Lines(), ElementsAre("before", "after"));
  EXPECT_EQ((*p)->exitCode(), 4);
  ASSERT_TRUE((*p)->err());
  EXPECT_EQ((*p)->err()->message(), "exit status 4");
  std::ifstream in(pidFile);
  pid_t bg = 0;
  in >> bg;
  // The guard matters: pid 0 would make kill hit the test's own process group.
  if (bg > 0) ::kill(bg, SIGKILL);
}

TEST(StopProc, KillsAChildThatIgnoresTerminationAfterTheGrace) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  // An ignored signal stays ignored across exec, so the sleep inherits the immunity to SIGTERM.
  std::string prog = dir.script("xray", "trap '' TERM; echo ready; exec sleep 30");
  auto p = startProcAs("xray", prog, {}, {}, "", kOwner);
  ASSERT_TRUE(p);
  // A stop sent before the trap is set would end the shell by SIGTERM and miss the case under
  // test.
  ASSERT_TRUE(waitForLine(**p, "ready"));
  TimePoint t0 = SteadyClock::now();
  (*p)->Stop(300ms);
  auto took = SteadyClock::now() - t0;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  EXPECT_FALSE((*p)->Alive());
  // Death by signal has no exit status: the code is -1 and the error names the signal.
  EXPECT_EQ((*p)->exitCode(), -1);
  EXPECT_EQ((*p)->err()->message(), "signal: killed");
}

TEST(StopProc, SignalsOnlyOnceAndConcurrentCallersWaitForTheFirst) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  // Prints "term" for each SIGTERM handled and carries on, so it takes SIGKILL to end it. The
  // shell runs a trap between commands, hence the short sleeps.
  std::string prog = dir.script("xray", "trap 'echo term' TERM; echo ready; while :; do sleep 0.02; done");
  auto p = startProcAs("xray", prog, {}, {}, "", kOwner);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitForLine(**p, "ready"));
  std::atomic<bool> secondReturnedAlive{false};
  std::thread first([&] { (*p)->Stop(400ms); });
  // Lets the first caller get into its 400 ms grace before the second one arrives.
  std::this_thread::sleep_for(50ms);
  std::thread second([&] {
    (*p)->Stop(400ms);
    // True here would mean that the second Stop returned while the first was still waiting for the
    // child to die.
    secondReturnedAlive = (*p)->Alive();
  });
  first.join();
  second.join();
  (*p)->Stop(400ms);
  EXPECT_FALSE(secondReturnedAlive.load());
  EXPECT_FALSE((*p)->Alive());
  auto lines = (*p)->Out.Lines();
  // Three Stop calls were made, the last after the process had ended, yet one SIGTERM was seen.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "term"), 1);
  EXPECT_EQ((*p)->err()->message(), "signal: killed");
}

TEST(StopProc, AbsentOrFinishedProcessIsLeftAlone) {
  std::shared_ptr<Proc> none;
  Proc::Stop(none, 1s);  // must not crash
  ScratchDir dir{vesk::testing::kSharedScratch};
  auto p = startProcAs("sing-box", dir.script("sing-box", "exit 0"), {}, {}, "", std::nullopt);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Done().wait(Context::background(), SteadyClock::now() + 10s));
  TimePoint t0 = SteadyClock::now();
  (*p)->Stop(5s);
  // A finished process must not use up the 5 s grace.
  EXPECT_LT(SteadyClock::now() - t0, 1s);
  EXPECT_EQ((*p)->exitCode(), 0);
}

TEST(StopProc, TerminationEndsACooperativeCore) {
  ScratchDir dir{vesk::testing::kSharedScratch};
  auto p = startProcAs("sing-box", dir.script("sing-box", "echo up; exec sleep 30"), {}, {}, "", std::nullopt);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitForLine(**p, "up"));
  int fired = 0;
  (*p)->Done().subscribe([&] { ++fired; });
  (*p)->Stop(5s);
  // Read straight after Stop, so the callback must have run, exactly once, by the time Stop
  // returns.
  EXPECT_EQ(fired, 1);
  EXPECT_EQ((*p)->err()->message(), "signal: terminated");
}


TEST(StopProc, LastOwnerLettingGoFromDoneIsSafeAndTheWaiterIsJoined) {
  ScratchDir dir;
  auto p = startProcAs("sing-box", dir.script("sing-box", "echo up; exec sleep 30"), {}, {}, "", std::nullopt);
  ASSERT_TRUE(p);
  ASSERT_TRUE(waitForLine(**p, "up"));
  // The Done callback runs on the process's own waiter and holds the last owner.
  auto holder = std::make_shared<std::shared_ptr<Proc>>(std::move(*p));
  auto released = std::make_shared<std::atomic<bool>>(false);
  (*holder)->Done().subscribe([holder, released] {
    // The pointer was moved out of `p`, so this drops the last owner and destroys the Proc inside
    // its own callback.
    holder->reset();
    released->store(true);
  });
  // Taken before the signal, since the callback may empty the holder at any moment after it.
  // Signalling by pid also avoids a Stop call still using the Proc while it is released.
  pid_t pid = (*holder)->pid();
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  TimePoint end = SteadyClock::now() + 10s;
  while (!released->load() && SteadyClock::now() < end) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(released->load());
  // The waiter could not join itself; the reaper has joined it.
  while (reaperPending() > 0 && SteadyClock::now() < end) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(reaperPending(), 0u);
}

TEST(ChildHandle, DroppingARunningChildKillsAndReapsItInsteadOfWaitingForever) {
  platform::SpawnOptions opt;
  opt.path = "/bin/sleep";
  opt.args = {"300"};
  opt.output = platform::OutputMode::Discard;
  auto child = platform::spawn(opt);
  ASSERT_TRUE(child) << child.error().message();
  // Copied now because the child is moved away and destroyed below.
  const pid_t pid = child->pid();
  // Signal 0 delivers nothing and just tests whether the pid exists.
  ASSERT_EQ(::kill(pid, 0), 0);
  TimePoint t0 = SteadyClock::now();
  { platform::Child gone = std::move(*child); }
  // The sleep would last 300 s, so a quick return means the destructor killed it.
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  // Reaped, not a zombie: the pid no longer names a process of ours.
  EXPECT_NE(::kill(pid, 0), 0);
  // ESRCH means there is no such process; EPERM would mean that the pid still exists.
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace vesk::core
