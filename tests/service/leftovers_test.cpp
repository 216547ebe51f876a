// The start-up clean-up against real processes: copies of a long-running program
// in a scratch core directory and elsewhere.
#include "service/leftovers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/random.h"
#include "platform/process.h"
#include "platform/procs.h"

namespace vesk::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The service's owner and another local user (neither needs an account).
constexpr uid_t kOwner = 64101;
constexpr uid_t kStranger = 64102;
constexpr uid_t kRoot = 0;

// A started copy of sleep; killed and reaped however the test ends.
struct Running {
  platform::Child child;
  std::string program;
  ~Running() {
    if (child.pid() > 0 && !child.reaped()) child.signal(SIGKILL);
  }
  bool alive() {
    if (child.reaped()) return false;
    return !child.tryReap().has_value();
  }
  // How it ended (waits for it).
  platform::ExitStatus ended() { return child.reap(); }
};

class Leftovers : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vesk-leftovers-" + *randHex(6));
    core_ = root_ / "helper" / "core";
    other_ = root_ / "elsewhere";
    fs::create_directories(core_);
    fs::create_directories(other_);
    // The owner and the stranger must be able to run the copies.
    for (const auto& d : {root_, root_ / "helper", core_, other_}) fs::permissions(d, fs::perms(0755));
    log_ = logx::Logger::New((root_ / "service.log").string(), 1 << 20);
  }
  void TearDown() override {
    log_->Close();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  std::string install(const fs::path& at) {
    fs::copy_file("/bin/sleep", at, fs::copy_options::overwrite_existing);
    return at.string();
  }

  // Starts PROGRAM as user `as`; with ignoreTerm it starts with SIGTERM ignored
  // (kept across exec).
  std::unique_ptr<Running> start(const std::string& program, uid_t as, bool ignoreTerm = false) {
    platform::SpawnOptions o;
    o.newSession = true;
    o.output = platform::OutputMode::Discard;
    if (as != kRoot) o.identity = platform::SpawnIdentity{as, as};
    if (ignoreTerm) {
      o.path = "/bin/bash";
      o.args = {"-c", "trap '' TERM; exec \"$0\" 600", program};
    } else {
      o.path = program;
      o.args = {"600"};
    }
    auto c = platform::spawn(o);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().message());
    auto r = std::make_unique<Running>();
    if (!c) return r;
    r->child = std::move(*c);
    r->program = program;
    // Until the program itself runs (bash execs it), the table shows something else.
    for (int i = 0; i < 500; ++i) {
      auto info = platform::processInfo(r->child.pid());
      if (info && info->exePath == program) break;
      std::this_thread::sleep_for(10ms);
    }
    return r;
  }

  std::vector<LeftoverProgram> programs() { return leftoverPrograms(core_.string(), kOwner); }

  int countLines(const std::string& needle) {
    int n = 0;
    for (const auto& l : log_->Lines()) n += l.find(needle) != std::string::npos;
    return n;
  }

  fs::path root_, core_, other_;
  std::shared_ptr<logx::Logger> log_;
};

TEST_F(Leftovers, StopsTheCoreDirectorysProgramsAndNothingElse) {
  auto xray = start(install(core_ / "xray"), kOwner);
  auto singBox = start(install(core_ / "sing-box"), kRoot);
  auto elsewhere = start(install(other_ / "xray"), kOwner);
  auto notAProgram = start(install(core_ / "geoip.dat"), kRoot);

  LeftoverSeams seams;
  seams.grace = 3s;
  EXPECT_EQ(stopLeftovers(programs(), log_, seams), 2);

  EXPECT_EQ(xray->ended().signal, SIGTERM);
  EXPECT_EQ(singBox->ended().signal, SIGTERM);
  EXPECT_TRUE(elsewhere->alive());
  EXPECT_TRUE(notAProgram->alive());
  EXPECT_EQ(countLines(strf("остановлен процесс прежней службы: xray pid %d (SIGTERM)", int(xray->child.pid()))), 1);
  EXPECT_EQ(countLines(strf("остановлен процесс прежней службы: sing-box pid %d (SIGTERM)", int(singBox->child.pid()))),
            1);
  EXPECT_EQ(countLines("прежней службы"), 2);

  // Nothing is left: a second start-up finds nothing and logs nothing.
  EXPECT_EQ(stopLeftovers(programs(), log_, seams), 0);
  EXPECT_EQ(countLines("прежней службы"), 2);
  EXPECT_TRUE(elsewhere->alive());
}

// The same programs run as any user the service does not run them as belong to
// someone else: another local user's copy is never stopped by root.
TEST_F(Leftovers, OthersRunningTheSamePrograms) {
  struct Case {
    const char* name;
    const char* program;
    uid_t as;
  };
  const std::vector<Case> cases = {
      {"the core run by another user", "xray", kStranger},
      {"the core run by root", "xray", kRoot},
      {"the adapter program run by another user", "sing-box", kStranger},
      {"the adapter program run by the owner", "sing-box", kOwner},
  };
  install(core_ / "xray");
  install(core_ / "sing-box");
  std::vector<std::unique_ptr<Running>> running;
  for (const auto& c : cases) running.push_back(start((core_ / c.program).string(), c.as));
  // Beside them, the service's own leftovers.
  auto xray = start((core_ / "xray").string(), kOwner);
  auto singBox = start((core_ / "sing-box").string(), kRoot);
  for (size_t i = 0; i < cases.size(); ++i) {
    auto info = platform::processInfo(running[i]->child.pid());
    ASSERT_TRUE(info.has_value()) << cases[i].name;
    EXPECT_EQ(info->uid, cases[i].as) << cases[i].name;
  }

  LeftoverSeams seams;
  seams.grace = 3s;
  EXPECT_EQ(stopLeftovers(programs(), log_, seams), 2);
  EXPECT_EQ(xray->ended().signal, SIGTERM);
  EXPECT_EQ(singBox->ended().signal, SIGTERM);
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(running[i]->alive()) << cases[i].name;
  EXPECT_EQ(countLines("прежней службы"), 2);
}

TEST_F(Leftovers, OneThatIgnoresTermIsKilledAfterTheGrace) {
  auto stubborn = start(install(core_ / "sing-box"), kRoot, true);
  auto xray = start(install(core_ / "xray"), kOwner);

  LeftoverSeams seams;
  seams.grace = 200ms;
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(stopLeftovers(programs(), log_, seams), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 200ms);

  EXPECT_EQ(stubborn->ended().signal, SIGKILL);
  EXPECT_EQ(xray->ended().signal, SIGTERM);
  EXPECT_EQ(
      countLines(strf("остановлен процесс прежней службы: sing-box pid %d (SIGKILL)", int(stubborn->child.pid()))), 1);
}

// An update that replaced the core while the old one ran: the old process still
// runs the core's program.
TEST_F(Leftovers, ReplacedProgramIsStillCaught) {
  auto old = start(install(core_ / "xray"), kOwner);
  install(core_ / "xray.new");
  fs::rename(core_ / "xray.new", core_ / "xray");

  auto info = platform::processInfo(old->child.pid());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->exePath, (core_ / "xray").string());
  EXPECT_TRUE(info->replaced);

  EXPECT_EQ(stopLeftovers(programs(), log_, {}), 1);
  EXPECT_EQ(old->ended().signal, SIGTERM);
  EXPECT_EQ(countLines(strf("xray pid %d (SIGTERM, файл программы заменён)", int(old->child.pid()))), 1);
}

// A program whose own name ends like the kernel's mark keeps its name.
TEST_F(Leftovers, OnlyAnUnlinkedProgramLosesTheDeletedMark) {
  auto named = start(install(core_ / "xray (deleted)"), kOwner);
  auto info = platform::processInfo(named->child.pid());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->exePath, (core_ / "xray (deleted)").string());
  EXPECT_FALSE(info->replaced);

  EXPECT_EQ(stopLeftovers(programs(), log_, {}), 0);
  EXPECT_TRUE(named->alive());
}

// The process table changes between the list and the signal: a pid whose program
// is no longer the core's (a reused pid) is left alone.
TEST_F(Leftovers, PidReusedSinceTheListIsLeftAlone) {
  auto stranger = start(install(other_ / "sing-box"), kRoot);
  LeftoverSeams seams;
  seams.grace = 200ms;
  seams.list = [&] {
    return std::vector<platform::ProcessInfo>{{stranger->child.pid(), (core_ / "sing-box").string(), false, kRoot}};
  };
  EXPECT_EQ(stopLeftovers(programs(), log_, seams), 0);
  EXPECT_TRUE(stranger->alive());
  EXPECT_EQ(countLines("прежней службы"), 0);
}

TEST_F(Leftovers, ProgramsAreNamedThroughTheResolvedDirectory) {
  fs::create_directory_symlink(core_, root_ / "link");
  auto want = std::vector<LeftoverProgram>{{(core_ / "xray").string(), kOwner}, {(core_ / "sing-box").string(), kRoot}};
  EXPECT_EQ(leftoverPrograms((root_ / "link").string(), kOwner), want);
  EXPECT_EQ(leftoverPrograms(core_.string(), kOwner), want);
  // A directory that does not exist (yet) is taken as written.
  EXPECT_EQ(leftoverPrograms("/nonexistent-vesk/core", kOwner),
            (std::vector<LeftoverProgram>{{"/nonexistent-vesk/core/xray", kOwner},
                                          {"/nonexistent-vesk/core/sing-box", kRoot}}));
}

TEST(ProcessTable, ListsThisProcessWithItsProgram) {
  auto self = platform::processInfo(::getpid());
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->exePath, fs::read_symlink("/proc/self/exe").string());
  EXPECT_EQ(self->uid, ::getuid());
  auto all = platform::listProcesses();
  auto it = std::find_if(all.begin(), all.end(), [](const auto& p) { return p.pid == ::getpid(); });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(it->exePath, self->exePath);
  EXPECT_FALSE(platform::processInfo(0).has_value());
}

}  // namespace
}  // namespace vesk::service
