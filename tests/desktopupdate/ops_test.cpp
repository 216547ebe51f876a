/*
 * Runs the file and launchd steps of a macOS update against a private directory tree: checking and
 * copying bundles, installing a candidate, stopping and starting the service, restoring the
 * helper, setting up the recovery daemon and reopening the app. MacRoot supplies the paths, the
 * installed versions and a launchctl to query, and its SystemEnv is what the operations receive,
 * so a test changes behaviour by editing its copy. Results are then read back from file modes,
 * contents, launchctl exit codes and logs. The tests change file owners and start processes under
 * other user ids, so they need the privileges for that.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "desktopupdate/mac_root.h"
#include "desktopupdate/outcome.h"
#include "desktopupdate/recovery.h"
#include "platform/process.h"

namespace vesk::desktopupdate {
namespace {

using testing::MacRoot;
using testing::outcome;
using testing::readAll;
using testing::writeAll;
namespace fs = std::filesystem;

// Looks at the path itself and does not follow a link. The mask keeps the setuid, setgid and
// sticky bits, so a result equal to 0755 also proves that none of them is set.
mode_t modeOf(const std::string& p) {
  struct stat st;
  ::lstat(p.c_str(), &st);
  // Links go through the platform call because lstat on Linux reports 0777 for a link whatever was
  // asked for. The result is dereferenced unchecked, so a failure to read the bits is not handled
  // here.
  if (S_ISLNK(st.st_mode)) return *platform::linkPermBits(p);
  return st.st_mode & 07777;
}

int count(const std::string& hay, const std::string& needle) {
  int n = 0;
  // Moves on by one character after a match, so overlapping matches count too: "aa" occurs twice
  // in "aaa".
  for (size_t p = 0; (p = hay.find(needle, p)) != std::string::npos; ++p) n++;
  return n;
}

class OpsTest : public ::testing::Test {
 protected:
  MacRoot root_;
  // Must stay below root_, since members are initialised in order of declaration and this one is
  // built from it.
  SystemEnv env_ = root_.env();

  // A small published tree: dirs 0755, files 0644/0755, one relative link.
  std::string tree(const std::string& name) {
    const std::string t = root_.base + "/" + name;
    writeAll(t + "/a/file", "data\n");
    writeAll(t + "/a/tool", "#!/bin/sh\n", 0755);
    fs::create_symlink("a/file", t + "/link");
    // Modes are set outright from here on, so the tree comes out the same under any umask.
    EXPECT_TRUE(platform::setLinkPermBits(t + "/link", 0755));
    ::chmod(t.c_str(), 0755);
    ::chmod((t + "/a").c_str(), 0755);
    return t;
  }
};

// Two layers of rules meet here. Ownership, write access, link targets and file types are checked
// in either mode; published adds that the app's owner must be able to read the tree. A file with
// mode 0600 therefore passes with published false and fails with it true.
TEST_F(OpsTest, ProtectedTreeRules) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> spoil;
    bool published;
    // A piece of the expected message, or empty when the tree must pass.
    std::string error;
  };
  std::vector<Case> cases = {
      {"sound tree", [](const std::string&) {}, true, ""},
      {"link owned by another user", [](const std::string& t) { ::lchown((t + "/link").c_str(), 501, 501); }, false,
       "unprotected bundle link"},
      {"link climbing out",
       [](const std::string& t) {
         // From t/a the target climbs two levels, to "outside" beside the tree. That file is
         // created next, so the link resolves and is refused for leaving the tree, not for
         // dangling.
         fs::create_symlink("../../outside", t + "/a/up");
         writeAll(t + "/../outside", "x");
       },
       false, "escaping bundle link"},
      {"absolute link", [](const std::string& t) { fs::create_symlink("/etc/passwd", t + "/abs"); }, false,
       "unsafe bundle link"},
      {"dangling link", [](const std::string& t) { fs::create_symlink("nothing", t + "/dangling"); }, false,
       "No such file or directory"},
      {"link not published", [](const std::string& t) { (void)platform::setLinkPermBits(t + "/link", 0700); }, true,
       "bundle link inaccessible to the app owner"},
      {"file 0600", [](const std::string& t) { ::chmod((t + "/a/file").c_str(), 0600); }, true,
       "bundle inaccessible to the app owner"},
      {"file 0600 unpublished", [](const std::string& t) { ::chmod((t + "/a/file").c_str(), 0600); }, false, ""},
      {"directory 0700", [](const std::string& t) { ::chmod((t + "/a").c_str(), 0700); }, true,
       "bundle inaccessible to the app owner"},
      {"group-writable file", [](const std::string& t) { ::chmod((t + "/a/file").c_str(), 0664); }, false,
       "unprotected update path"},
      {"hard-linked file", [](const std::string& t) { ::link((t + "/a/file").c_str(), (t + "/a/again").c_str()); },
       false, "unprotected update path"},
      {"file of another owner", [](const std::string& t) { ::chown((t + "/a/file").c_str(), 501, 501); }, false,
       "unprotected update path"},
      {"FIFO", [](const std::string& t) { ::mkfifo((t + "/a/fifo").c_str(), 0644); }, false,
       "unprotected update path"},
  };
  int n = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A numbered tree for each case keeps the damage of one from reaching the next.
    const std::string t = tree("t" + std::to_string(n++));
    c.spoil(t);
    auto r = validateProtectedTree(t, c.published);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      // Searches for a part of the message, because it may carry more text, such as a path, around
      // it.
      EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    }
  }
}

// The source is made private first, so the modes checked below come from the copy's own rule: 0755
// for directories and executable files, 0644 for other files. The directory goes from 0700 to 0755
// and the file from 0600 to 0644.
TEST_F(OpsTest, CopyTreePublishesModesAndCleansUpAfterItself) {
  const std::string src = tree("src");
  ::chmod((src + "/a").c_str(), 0700);
  ::chmod((src + "/a/file").c_str(), 0600);
  (void)platform::setLinkPermBits(src + "/link", 0700);
  const std::string dst = root_.base + "/dst";
  ASSERT_TRUE(copyTree(src, dst));
  EXPECT_EQ(modeOf(dst), 0755u);
  EXPECT_EQ(modeOf(dst + "/a"), 0755u);
  EXPECT_EQ(modeOf(dst + "/a/file"), 0644u);
  EXPECT_EQ(modeOf(dst + "/a/tool"), 0755u);
  EXPECT_EQ(modeOf(dst + "/link"), 0755u);
  // The target is carried over as text, so the copied link points to the file in the copy and not
  // back into the source.
  EXPECT_EQ(fs::read_symlink(dst + "/link"), "a/file");
  EXPECT_EQ(readAll(dst + "/a/file"), "data\n");
  EXPECT_TRUE(validateProtectedTree(dst, true));

  EXPECT_FALSE(copyTree(src, dst)) << "the destination must not exist";
  // The failed second call must not clean up a destination that it did not create.
  EXPECT_EQ(readAll(dst + "/a/file"), "data\n");
  EXPECT_EQ(outcome(copyTree(src + "/link", root_.base + "/x").error()), "Refused: copy source is not a directory");

  ::mkfifo((src + "/a/zz-fifo").c_str(), 0644);
  // The FIFO's name sorts after the other entries of its directory, so a walk in name order has
  // already copied those when it fails, and there is something to remove.
  auto r = copyTree(src, root_.base + "/dst2");
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome(r.error()), "Refused: unexpected file type");
  EXPECT_FALSE(fs::exists(root_.base + "/dst2")) << "the partial copy is removed";
}

// The type is checked when the call is made, so a regular file found where the link should be is
// an error.
TEST_F(OpsTest, PublishLinkModeRefusesANonLink) {
  const std::string t = tree("t");
  EXPECT_TRUE(publishLinkMode(t + "/link"));
  EXPECT_EQ(outcome(publishLinkMode(t + "/a/file").error()), "Refused: published link replaced by a non-link");
}

TEST_F(OpsTest, CandidateChecksAndStaging) {
  root_.install("1.0.0");
  const std::string cand = root_.base + "/cand/VESK.app";
  root_.makeBundle(cand, "1.1.0");
  EXPECT_TRUE(ValidateCandidate(env_, cand, "1.1.0"));
  EXPECT_EQ(outcome(ValidateCandidate(env_, cand, "1.1.1").error()), "Refused: wrong app version");
  EXPECT_EQ(readCandidateVersion(env_, cand), "1.1.0");
  // A file added after the bundle was made breaks its seal. The refusal carries the exit status of
  // the checking tool, which is what the test looks for.
  writeAll(cand + "/Contents/Resources/late", "unsealed");
  auto bad = ValidateCandidate(env_, cand, "1.1.0");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("exit status 1"), std::string::npos) << bad.error().message();
  // Makes the candidate valid again for the install steps below.
  fs::remove(cand + "/Contents/Resources/late");

  const std::string job = root_.paths.updatesRoot + "/job-9";
  // The staging directory takes its name from the last part of the job path: job-9 gives
  // .VESK-update-job-9 beside the app. One that already exists is refused, not reused.
  fs::create_directories(root_.paths.applications + "/.VESK-update-job-9");
  // With the old bundle out of the way, the check below can tell that a refused install put
  // nothing in its place.
  fs::rename(root_.paths.appBundle, root_.base + "/moved-away");
  EXPECT_EQ(outcome(InstallCandidate(env_, cand, root_.paths.appBundle, job, 501).error()),
            "Refused: occupied app staging path");
  EXPECT_FALSE(fs::exists(root_.paths.appBundle));
  fs::remove_all(root_.paths.applications + "/.VESK-update-job-9");

  ASSERT_TRUE(InstallCandidate(env_, cand, root_.paths.appBundle, job, 501));
  EXPECT_EQ(readCandidateVersion(env_, root_.paths.appBundle), "1.1.0");
  EXPECT_TRUE(validateProtectedTree(root_.paths.appBundle, true));
  // Nothing may stay behind in staging, or a repeat of the same job would meet the refusal above.
  EXPECT_FALSE(fs::exists(root_.paths.applications + "/.VESK-update-job-9"));

  // The bundle is now in place and the candidate is valid; the user id 499 is what gets refused,
  // where 501 passed.
  EXPECT_EQ(outcome(ActivateCandidate(env_, cand, root_.paths.appBundle, job, 499).error()), "Refused: invalid owner");
}

TEST_F(OpsTest, StopAndStartService) {
  const std::string journal = root_.state() + "/journal";
  EXPECT_TRUE(StopService(env_)) << "nothing loaded: done at once";
  // A single query is enough when it reports nothing loaded; there is no polling after it.
  EXPECT_EQ(count(readAll(journal), "launchctl print system/app.vesk.macos.service"), 1);

  root_.install("1.0.0");
  EXPECT_EQ(root_.installed().running, "1.0.0");
  ASSERT_TRUE(StopService(env_));
  EXPECT_EQ(root_.installed().running, "");
  // A non-zero exit from print means that launchd does not know the service.
  EXPECT_NE(root_.launchctl({"print", "system/app.vesk.macos.service"}), 0);
  ASSERT_TRUE(StartService(env_));
  EXPECT_EQ(root_.installed().running, "1.0.0");
  EXPECT_FALSE(StartService(env_)) << "a loaded service refuses a second bootstrap";

  // A service launchd never lets go of.
  SystemEnv stuck = env_;
  stuck.stopTries = 3;
  // Answers each tool call with exit code 0, so print keeps reporting the service as loaded. Only
  // the limit of three tries ends the wait.
  stuck.run = [](const Context&, const platform::ToolRequest&) -> Result<platform::ToolResult> {
    platform::ToolResult r;
    r.status.code = 0;
    return r;
  };
  EXPECT_EQ(outcome(StopService(stuck).error()), "Generic: service still running");
}

// A process must match on both the bundle path and the user id to be closed. The three started
// here cover both, the path alone and the user alone.
TEST_F(OpsTest, CloseAppEndsOnlyTheOwnersProcessesOfTheBundle) {
  root_.install("1.0.0");
  // Makes the app ignore the polite ways to quit, so that CloseApp has to go as far as SIGKILL.
  root_.appSwitches("refuse-quit no-ack");
  const std::string other = root_.base + "/Other.app";
  root_.makeBundle(other, "1.0.0");
  auto start = [&](const std::string& bundle, uint32_t uid) {
    platform::SpawnOptions o;
    o.path = bundle + "/Contents/MacOS/VESK";
    o.env = {"HOME=" + root_.base + "/home"};
    o.identity = platform::SpawnIdentity{uid, uid};
    o.output = platform::OutputMode::Discard;
    return std::move(*platform::spawn(o));
  };
  auto mine = start(root_.paths.appBundle, 501);
  auto stranger = start(root_.paths.appBundle, 502);
  auto outside = start(other, 501);
  // Gives the processes time to start and set up their signal handling. If SIGTERM came earlier,
  // it could end the app and the kill step would go untested.
  std::this_thread::sleep_for(200ms);
  Job job{1, "1.0.0", "macos", root_.paths.appBundle, 501, 0, "switching", {}};
  ASSERT_TRUE(CloseApp(env_, job));
  std::this_thread::sleep_for(100ms);
  // tryReap has a value once the child has ended, and collecting it uses up the exit status, so
  // each child is asked once.
  auto gone = [](platform::Child& c) { return c.tryReap().has_value(); };
  EXPECT_TRUE(gone(mine)) << "the owner's app, which ignores SIGTERM, is killed";
  EXPECT_FALSE(gone(stranger));
  EXPECT_FALSE(gone(outside));
  // The survivors would outlive the test, and SIGTERM would not stop them.
  stranger.signal(SIGKILL);
  outside.signal(SIGKILL);
}

TEST_F(OpsTest, BackupAndRestoreTheHelper) {
  root_.install("1.0.0");
  const std::string job = root_.paths.updatesRoot + "/job-1";
  // Creates the updates root, which has to exist before the job directory can be made in it.
  ASSERT_TRUE(PrepareRoot(root_.paths.updatesRoot, root_.paths));
  fs::create_directory(job);
  ASSERT_TRUE(BackupHelper(env_, job));
  EXPECT_EQ(readAll(job + "/previous-service.plist"), readAll(root_.paths.servicePlist));
  EXPECT_EQ(modeOf(job + "/previous-service.plist"), 0644u);

  // Damages the installation in three ways: a helper of another version, an extra file and a
  // missing plist. Restoring must therefore replace the helper directory as a whole, since copying
  // over it would leave the stray file, and must not count on a plist being there.
  writeAll(root_.paths.helperDir + "/vesk-service", "#!/bin/bash\nexec -a vesk-service-9.9.9 /bin/sleep 1\n", 0755);
  writeAll(root_.paths.helperDir + "/stray", "left by the new helper");
  fs::remove(root_.paths.servicePlist);
  ASSERT_TRUE(RestoreHelper(env_, job));
  EXPECT_EQ(root_.installed().helper, "1.0.0");
  EXPECT_EQ(root_.installed().plist, "1.0.0");
  EXPECT_FALSE(fs::exists(root_.paths.helperDir + "/stray"));
  EXPECT_TRUE(validateProtectedTree(root_.paths.helperDir, true));
}

TEST_F(OpsTest, RecoveryDaemonInstallsTwiceAndIsRemovedWithTheJobs) {
  writeAll(root_.base + "/self", "#!/bin/sh\necho 1.0.0\n", 0755);
  // InstallRecovery copies the running program into the updater directory. Pointing selfExe at a
  // small script keeps the test binary itself out of it.
  env_.selfExe = [&]() -> Result<std::string> { return root_.base + "/self"; };
  ASSERT_TRUE(InstallRecovery(env_));
  const std::string program = root_.paths.updaterDir + "/recovery";
  EXPECT_EQ(readAll(program), readAll(root_.base + "/self"));
  EXPECT_EQ(modeOf(program), 0755u);
  EXPECT_EQ(modeOf(root_.paths.updaterDir), 0755u);
  EXPECT_EQ(modeOf(root_.paths.recoveryPlist), 0644u);
  const std::string plist = readAll(root_.paths.recoveryPlist);
  EXPECT_EQ(plist, recoveryPlist(program));
  // The comparison above uses the same generator that wrote the file, so these literal pieces are
  // what actually fixes its content.
  for (const char* piece : {"<key>Label</key>\n\t<string>app.vesk.macos.update-recovery</string>",
                            "<string>recover-desktop-updates</string>", "<key>UserName</key>\n\t<string>root</string>",
                            "<key>RunAtLoad</key>\n\t<true/>", "<key>AfterInitialDemand</key>\n\t<false/>",
                            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\""}) {
    EXPECT_NE(plist.find(piece), std::string::npos) << piece;
  }
  EXPECT_EQ(root_.launchctl({"print", "system/app.vesk.macos.update-recovery"}), 0);

  ASSERT_TRUE(InstallRecovery(env_)) << "already loaded: found through print";
  // Checked first because the loop below would pass on an empty directory.
  EXPECT_TRUE(fs::is_empty(root_.paths.updaterDir) == false);
  for (auto& e : fs::directory_iterator(root_.paths.updaterDir))
    EXPECT_EQ(e.path().filename(), "recovery") << "no temporary left";

  ASSERT_TRUE(PrepareRoot(root_.paths.updatesRoot, root_.paths));
  // A leftover job must not stop the removal, which takes the whole updates root with it.
  fs::create_directory(root_.paths.updatesRoot + "/job-5");
  ASSERT_TRUE(RemoveRecovery(env_));
  EXPECT_FALSE(fs::exists(root_.paths.updatesRoot));
  EXPECT_FALSE(fs::exists(root_.paths.updaterDir));
  EXPECT_FALSE(fs::exists(root_.paths.recoveryPlist));
  EXPECT_NE(root_.launchctl({"print", "system/app.vesk.macos.update-recovery"}), 0);
}

// A group-writable parent would let others in the group swap the updater directory. The refusal
// has to come before anything is created, hence the two existence checks.
TEST_F(OpsTest, RecoveryDaemonRefusesAnUnprotectedParent) {
  ::chmod(root_.paths.supportDir.c_str(), 0775);
  EXPECT_EQ(outcome(InstallRecovery(env_).error()), "Refused: unprotected update path");
  EXPECT_FALSE(fs::exists(root_.paths.updaterDir));
  EXPECT_FALSE(fs::exists(root_.paths.recoveryPlist));
  // The parent is still unprotected here, yet the answer is about the administrator, so the user
  // id is checked before the path.
  SystemEnv user = env_;
  user.euid = [] { return uid_t(501); };
  EXPECT_EQ(outcome(InstallRecovery(user).error()), "Refused: administrator required");
}

// InstallRecovery succeeds in both rounds, but repairs the modes of the installed app only when
// the helper's version equals the app's. With 1.0.1 against an installed 1.0.0, the private
// directory keeps its 0700.
TEST_F(OpsTest, LegacyBundleOfTheHelpersVersionIsRepublished) {
  for (const char* helperVersion : {"1.0.0", "1.0.1"}) {
    SCOPED_TRACE(helperVersion);
    root_.install("1.0.0");
    fs::remove_all(root_.paths.updaterDir);
    ::chmod((root_.paths.appBundle + "/Contents/Resources").c_str(), 0700);
    // The script prints the version with a leading space, so the output has to be trimmed before
    // it can equal 1.0.0.
    writeAll(root_.base + "/self", std::string("#!/bin/sh\necho ' ") + helperVersion + "'\n", 0755);
    env_.selfExe = [&]() -> Result<std::string> { return root_.base + "/self"; };
    ASSERT_TRUE(InstallRecovery(env_));
    const bool repaired = std::string(helperVersion) == "1.0.0";
    EXPECT_EQ(modeOf(root_.paths.appBundle + "/Contents/Resources"), repaired ? 0755u : 0700u);
    EXPECT_EQ(validateProtectedTree(root_.paths.appBundle, true).has_value(), repaired);
  }
}

// Adds an installed app and an open GUI session for user 501, which a successful relaunch needs.
class RelaunchTest : public OpsTest {
 protected:
  void SetUp() override {
    root_.install("1.0.0");
    root_.setSwitch("gui-sessions", "501");
  }
  int starts() { return count(root_.appLog(), "started "); }
  bool agentLoaded() { return root_.launchctl({"print", "gui/501/app.vesk.macos.update-open.501"}) == 0; }
};

TEST_F(RelaunchTest, OpensTheAppInTheOwnersSession) {
  ASSERT_TRUE(RelaunchOwner(env_, 501));
  // The app may write its log after RelaunchOwner has returned, so this polls for up to 200 * 10
  // ms, or two seconds.
  for (int i = 0; i < 200 && starts() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_NE(root_.appLog().find(" 501 1.0.0\n"), std::string::npos) << "run as the owner: " << root_.appLog();
  EXPECT_FALSE(agentLoaded());
  for (auto& e : fs::directory_iterator(root_.paths.privateDir + "/tmp")) ADD_FAILURE() << "left behind: " << e.path();
}

TEST_F(RelaunchTest, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    int64_t uid;
    std::string error;
  };
  std::vector<Case> cases = {
      {"uid 499", [] {}, 499, "Refused: GUI relaunch requires the installed helper"},
      {"owner mismatch", [&] { writeAll(root_.paths.helperDir + "/installed.json", "{\"ownerUid\":502}"); }, 501,
       "Refused: installed owner mismatch"},
      {"no installed record", [&] { fs::remove(root_.paths.helperDir + "/installed.json"); }, 501,
       "Refused: installed owner mismatch"},
      {"open fails", [&] { root_.setSwitch("switches", "open-fails"); }, 501, "Generic: GUI launch failed"},
      {"no GUI session", [&] { root_.setSwitch("gui-sessions", ""); }, 501, "Timeout: GUI launch timed out"},
      {"home /var/empty",
       [&] {
         env_.lookupUser = [](uid_t uid) -> Result<platform::UserInfo> {
           return platform::UserInfo{std::to_string(uid), std::to_string(uid), "x", "/var/empty"};
         };
       },
       501, "Refused: invalid GUI owner"},
      {"bundle not published", [&] { ::chmod((root_.paths.appBundle + "/Contents").c_str(), 0700); }, 501,
       "Refused: bundle inaccessible to the app owner"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the environment, the installed files, the switches and the session back before each
    // case, as arrange may have changed any of them. It has to run before arrange, or it would
    // undo the case's own setup.
    env_ = root_.env();
    root_.install("1.0.0");
    root_.setSwitch("switches", "");
    root_.setSwitch("gui-sessions", "501");
    c.arrange();
    auto r = RelaunchOwner(env_, c.uid);
    ASSERT_FALSE(r);
    EXPECT_EQ(outcome(r.error()), c.error);
    // Matters most for the failed open and the timeout, where the agent had to be loaded first.
    // One left behind would also spoil the next case.
    EXPECT_FALSE(agentLoaded()) << "the agent is always unloaded";
    for (auto& e : fs::directory_iterator(root_.paths.privateDir + "/tmp")) ADD_FAILURE() << "left: " << e.path();
  }
}

TEST(GuiLaunchPlist, EscapesAndRefuses) {
  auto p = guiLaunchPlist(501, "/Users/a&b", "/private/tmp/vesk-update-gui-1/result");
  ASSERT_TRUE(p);
  EXPECT_NE(p->find("<string>/Users/a&amp;b</string>"), std::string::npos);
  // The shell text is escaped for XML as well. It saves the exit status of open before printf can
  // overwrite $?, writes it to the file named by $1 and exits with it. Since the result path
  // arrives as an argument, it needs no quoting inside the script.
  EXPECT_NE(p->find("<string>/usr/bin/open -a /Applications/VESK.app --args --hidden; vesk_result=$?; "
                    "/usr/bin/printf &apos;%s&apos; &quot;$vesk_result&quot; &gt; &quot;$1&quot;; exit "
                    "&quot;$vesk_result&quot;</string>"),
            std::string::npos)
      << *p;
  EXPECT_NE(p->find("<string>app.vesk.macos.update-open.501</string>"), std::string::npos);
  EXPECT_NE(p->find("<key>LimitLoadToSessionType</key>\n\t<string>Aqua</string>"), std::string::npos);
  // Each row breaks one condition: the user id, the home /var/empty, a relative home and a
  // relative result path. They share one message, so the text does not tell which of them failed.
  for (auto [uid, home, result] : std::vector<std::tuple<int64_t, std::string, std::string>>{
           {499, "/Users/a", "/r"}, {501, "/var/empty", "/r"}, {501, "Users/a", "/r"}, {501, "/Users/a", "r"}}) {
    EXPECT_EQ(outcome(guiLaunchPlist(uid, home, result).error()), "Refused: invalid GUI owner");
  }
}

}  // namespace
}  // namespace vesk::desktopupdate
