/*
 * Exercises the service's start-up from argument parsing to the wait for a stop signal, mostly by
 * matching the exact refusal text. The path and core tests spoil one entry of a sandbox tree at a
 * time, and the MacOSService fixture runs the whole start-up on such a tree with a faked user id
 * and an immediate stop. Several tests change file owners or create network namespaces and
 * adapters, so the program has to run as root on Linux. Tests that need a namespace or a signal of
 * their own do that work in a child process.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "service/commands.h"
#include "service/protected_path.h"
#include "service/startup.h"
#include "service/sandbox_root.h"

using namespace vesk;
using namespace vesk::service;
using vesk::testing::SandboxRoot;
using namespace std::chrono_literals;

// The accepted range is 1 to 4294967294: 0 is root, and 4294967295 is the 32-bit form of -1, which
// system calls such as chown read as "no id". A wrong argument shape gives `fixed`; the right
// shape with a bad number gives `bad`, and that includes a leading zero, sign or space.
TEST(ParseOwnerUID, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string err;  // empty: accepted
  };
  const std::string fixed = "разрешён только фиксированный параметр --owner-uid UID";
  const std::string bad = "нужен один корректный --owner-uid непривилегированного пользователя";
  const Case cases[] = {
      {{"--owner-uid", "501"}, ""},
      {{"--owner-uid", "4294967294"}, ""},
      {{"--owner-uid=501"}, fixed},
      {{"--owner-uid", "501", "x"}, fixed},
      {{"--owner", "501"}, fixed},
      {{}, fixed},
      {{"--owner-uid", "0"}, bad},
      {{"--owner-uid", "0501"}, bad},
      {{"--owner-uid", "+501"}, bad},
      {{"--owner-uid", "-1"}, bad},
      {{"--owner-uid", "4294967295"}, bad},
      {{"--owner-uid", "4294967296"}, bad},
      {{"--owner-uid", ""}, bad},
      {{"--owner-uid", " 501"}, bad},
  };
  for (const auto& c : cases) {
    auto r = parseOwnerUID(c.args);
    if (c.err.empty()) {
      EXPECT_TRUE(r) << c.args[1];
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

// Each refused entry breaks one rule, so the message shows which check fired. The tree itself and
// /file are the two entries that pass.
TEST(ProtectedPath, Table) {
  SandboxRoot sb;
  const std::string d = sb.root.string();
  const std::string owned = "путь должен принадлежать root и быть недоступным для записи другим";
  std::ofstream(d + "/file") << "x";
  ::chmod((d + "/file").c_str(), 0644);
  std::filesystem::create_symlink(d + "/file", d + "/link");
  std::ofstream(d + "/twice") << "x";
  ::link((d + "/twice").c_str(), (d + "/twice2").c_str());
  std::filesystem::create_directory(d + "/gw");
  ::chmod((d + "/gw").c_str(), 0775);
  std::filesystem::create_directory(d + "/noexec");
  ::chmod((d + "/noexec").c_str(), 0750);
  std::filesystem::create_directory(d + "/foreign");
  ::chown((d + "/foreign").c_str(), 1234, 0);
  ::mkfifo((d + "/fifo").c_str(), 0644);
  struct Case {
    std::string path;
    bool dir;
    std::string err;
  };
  // /link points at /file, which passes by itself, so its refusal shows that links are not
  // followed. Mode 0775 fails because the group may write; 0750 lets no one else write but shuts
  // other users out, hence the different message.
  const Case cases[] = {
      {d, true, ""},
      {d + "/file", false, ""},
      {d + "/link", false, owned},
      {d + "/twice", false, "нужен обычный файл без ссылок"},
      {d + "/gw", true, owned},
      {d + "/noexec", true, "нужен защищённый доступный каталог"},
      {d + "/foreign", true, owned},
      {d + "/file", true, "нужен защищённый доступный каталог"},
      {d, false, "нужен обычный файл без ссылок"},
      {d + "/fifo", false, "нужен обычный файл без ссылок"},
  };
  for (const auto& c : cases) {
    auto r = protectedPath(c.path, c.dir);
    if (c.err.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a success.
      EXPECT_TRUE(r) << c.path << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.path + ": " + c.err);
      EXPECT_TRUE(r.error().has(ErrKind::Refused)) << c.path;
    }
  }
  // A missing path has to keep its ENOENT, so callers can tell it from a path that exists but is
  // refused.
  auto missing = protectedPath(d + "/missing", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().hasErrno(ENOENT));
}

// Each fault is undone before the next is made, because the check stops with one error and an
// earlier fault could hide a later one.
TEST(VerifyMacCore, NeedsEveryFileReadableAndProgramsRunnable) {
  SandboxRoot sb;
  EXPECT_TRUE(verifyMacCore(sb.paths));
  // The files belong to root, so the app's owner depends on the last mode digit: 0754 lets others
  // read sing-box but not run it, and 0640 below keeps geoip.dat from them altogether.
  auto core = sb.paths.coreDir;
  ::chmod((core + "/sing-box").c_str(), 0754);
  auto r = verifyMacCore(sb.paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ядро sing-box недоступно владельцу приложения");
  ::chmod((core + "/sing-box").c_str(), 0755);
  ::chmod((core + "/geoip.dat").c_str(), 0640);
  r = verifyMacCore(sb.paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "ядро geoip.dat недоступно владельцу приложения");
  ::chmod((core + "/geoip.dat").c_str(), 0644);
  ::chmod(sb.paths.helperDir.c_str(), 0775);
  // The core files are in order again here; a group-writable parent folder is enough to refuse
  // them.
  r = verifyMacCore(sb.paths);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), sb.paths.helperDir + ": путь должен принадлежать root и быть недоступным для записи другим");
  ::chmod(sb.paths.helperDir.c_str(), 0755);
  std::filesystem::remove(core + "/xray");
  r = verifyMacCore(sb.paths);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().hasErrno(ENOENT));
}

// Runs availableTunName in a fresh network namespace holding the given adapters.
static std::string tunNameWith(const std::vector<std::string>& existing) {
  int pfd[2];
  if (::pipe(pfd) != 0) return "pipe";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pfd[0]);
    // unshare moves its caller into the new namespace, so it runs in a forked child and the test
    // program keeps its own network. The adapters vanish with the namespace when the child ends. A
    // failed step exits with nothing written, and the caller's comparison then fails on an empty
    // name.
    if (::unshare(CLONE_NEWNET) != 0) _exit(3);
    for (const auto& n : existing)
      if (std::system(("ip tuntap add " + n + " mode tun").c_str()) != 0) _exit(4);
    auto r = availableTunName();
    std::string out = r ? *r : "error: " + r.error().message();
    (void)!::write(pfd[1], out.data(), out.size());
    // _exit skips the exit handlers and buffered output inherited from the test program.
    _exit(0);
  }
  ::close(pfd[1]);
  // The parent has closed its own write end by now; with that still open, the read loop would
  // never see the end of the stream.
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pfd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(pfd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

// The lowest free number from 200 up wins: a taken utun201 does not matter while utun200 is free.
TEST(AvailableTunName, SkipsTakenNames) {
  EXPECT_EQ(tunNameWith({}), "utun200");
  EXPECT_EQ(tunNameWith({"utun200", "utun201"}), "utun202");
  EXPECT_EQ(tunNameWith({"utun201"}), "utun200");
}

class MacOSService : public ::testing::Test {
 protected:
  Status run(std::vector<std::string> args, uid_t euid = 0) {
    StartupEnv env;
    env.paths = sb_.paths;
    // The user id is passed in, so a test can pose as an ordinary user while the process stays
    // root.
    env.euid = [euid] { return euid; };
    // Stops at once: only the start-up path is under test here.
    env.watchStop = [](const Context&, std::function<void()> stopNow) { stopNow(); };
    return macOSService(args, env);
  }
  SandboxRoot sb_;
  const std::vector<std::string> nobody_ = {"--owner-uid", "65534"};
};

TEST_F(MacOSService, RefusalsInOrder) {
  // Both the arguments and the user id are wrong here, and the argument message wins. The next
  // call mends the arguments alone, which brings out the user id refusal.
  auto r = run({"--owner-uid=65534"}, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "разрешён только фиксированный параметр --owner-uid UID");
  r = run(nobody_, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "macos-service запускается только системным LaunchDaemon");
  // 4000000000 is within the parser's range, so this refusal comes from a later step, known by its
  // prefix; the rest of the text is left open.
  r = run({"--owner-uid", "4000000000"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("владелец приложения: ", 0), 0u) << r.error().message();
}

// The steps share one sandbox and run in order: each repairs the fault before it, until the last
// start succeeds.
TEST_F(MacOSService, LogDirectoryAndFileChecks) {
  std::filesystem::create_directories(sb_.paths.logDir);
  ::chmod(sb_.paths.logDir.c_str(), 0755);
  auto r = run(nobody_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "небезопасный каталог журнала службы");
  struct stat st {};
  ::stat(sb_.paths.logDir.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0755u) << "the directory is not repaired";
  // Everything made before the failure is released: the socket is gone, the lock free.
  EXPECT_FALSE(std::filesystem::exists(sb_.paths.socketPath(65534)));

  ::chmod(sb_.paths.logDir.c_str(), 0700);
  std::string log = sb_.paths.logFile();
  std::ofstream(sb_.root / "elsewhere") << "x";
  std::filesystem::create_symlink(sb_.root / "elsewhere", log);
  r = run(nobody_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), log + ": путь должен принадлежать root и быть недоступным для записи другим");

  std::filesystem::remove(log);
  // A second hard link raises the file's link count to 2, the same case as /twice in the
  // ProtectedPath table.
  std::ofstream(log) << "old line\n";
  ::link(log.c_str(), (sb_.root / "second").c_str());
  r = run(nobody_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), log + ": нужен обычный файл без ссылок");

  std::filesystem::remove(sb_.root / "second");
  r = run(nobody_);
  EXPECT_TRUE(r) << r.error().message();
  std::ifstream in(log);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The text stops at "utun" because the number after it depends on the adapters the machine
  // already has.
  EXPECT_NE(all.find("служба macOS 0.4.39: owner UID 65534, интерфейс utun"), std::string::npos) << all;
  EXPECT_NE(all.find("служба останавливается"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(sb_.paths.socketPath(65534)));
  // A normal stop removes the socket but leaves the lock file in place.
  EXPECT_TRUE(std::filesystem::exists(sb_.paths.socketPath(65534) + ".lock"));
}

// `run` here is the service's command entry, not the fixture's helper. Refusals return 2: no
// command, an unknown one, a wrong capital letter, or an argument that console does not take.
TEST(CommandTable, UsageVersionAndRefusals) {
  EXPECT_EQ(run({}), 2);
  EXPECT_EQ(run({"install"}), 2);
  EXPECT_EQ(run({"Version"}), 2);
  EXPECT_EQ(run({"version"}), 0);
  EXPECT_EQ(run({"console", "-listen", "x"}), 2);
  EXPECT_EQ(usageText().substr(0, 20), "vesk-service 0.4.39\n");
}

namespace {

// In a child process of its own, so the signal reaches no other test's threads.
int pendingTermEndsTheWait() {
  // Blocking has to come first: SIGTERM then stays pending until the wait picks it up, where an
  // unblocked one would kill the child at once.
  service::blockStopSignals();
  ::alarm(5);  // a wait that misses the signal ends the child with SIGALRM
  ::kill(::getpid(), SIGTERM);
  service::waitSignal(Context());
  return 0;
}

}  // namespace

// The returned number becomes the exit code; a death by SIGALRM is no exit with code 0, so it
// fails the test.
TEST(WaitSignal, ReturnsOnSIGTERM) {
  EXPECT_EXIT(std::_Exit(pendingTermEndsTheWait()), ::testing::ExitedWithCode(0), "");
}

TEST(WaitSignal, ReturnsAtOnceWhenItsContextEnds) {
  CancelScope scope{Context()};
  // Declared after `scope`, so it is joined before the scope it refers to goes away. The 2 s bound
  // leaves ample room over the 50 ms delay.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(50ms);
    scope.ctx().cancel();
  });
  auto t0 = std::chrono::steady_clock::now();
  service::waitSignal(scope.ctx());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
}
