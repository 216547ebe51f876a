/*
 * Runs whole updates through ApplyJob, RecoverRoot and WaitAndLaunch on an installation that
 * MacRoot sets up for each test. The fixture installs 1.0.0; a test then stages a job for 1.1.0,
 * disturbs the job, the tools or the process, and checks which version is installed and what is
 * left on disk. Evidence comes from the job's result.json and phase, the app's start log and the
 * journal of tool calls. Logs and journal grow during a test, so checks inside loops compare with
 * an earlier count or size. An update succeeds only if something acknowledges it, which
 * AckWhenInstalled does from a thread.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "desktopupdate/apply.h"
#include "desktopupdate/job_record.h"
#include "desktopupdate/mac_root.h"
#include "desktopupdate/outcome.h"
#include "desktopupdate/recovery.h"
#include "desktopupdate/updater.h"

namespace vesk::desktopupdate {
namespace {

using testing::MacRoot;
using testing::outcome;
using testing::readAll;
namespace fs = std::filesystem;

// Plays the new service: acknowledges for the new app once the job is installed,
// through the updater's own Ack.
class AckWhenInstalled {
 public:
  // Tries Ack every 10 ms until it succeeds or the object is destroyed. It has to exist before
  // ApplyJob is called, because that call blocks while it waits for the acknowledgement.
  AckWhenInstalled(MacRoot& r, const std::string& version) {
    UpdaterSeams s;
    s.paths = r.paths;
    s.key = r.key.pub();
    updater_ = *Updater::New(Options{.Root = r.paths.updatesRoot,
                                     .App = r.paths.appBundle,
                                     .Version = version,
                                     .Platform = "macos",
                                     .OwnerUID = testing::kOwner,
                                     .Fetch = std::shared_ptr<Client>(newCurlClient())},
                             s);
    thread_ = std::jthread([this, version](std::stop_token st) {
      while (!st.stop_requested()) {
        if (updater_->Ack(version)) return;
        std::this_thread::sleep_for(10ms);
      }
    });
  }

 private:
  // Declared before thread_ so that it is destroyed after it: the jthread's destructor requests a
  // stop and joins, and until then the loop still uses updater_.
  std::shared_ptr<Updater> updater_;
  std::jthread thread_;
};

class ApplyTest : public ::testing::Test {
 protected:
  MacRoot root_;
  SystemEnv env_ = root_.env();

  // The ASSERT keeps a test body from running on a broken baseline, and prints the journal and the
  // service log to show why the install failed.
  void SetUp() override {
    root_.setSwitch("gui-sessions", "501");
    root_.install("1.0.0");
    ASSERT_EQ(root_.installed(), MacRoot::all("1.0.0"))
        << readAll(root_.state() + "/journal") << readAll(root_.state() + "/app.vesk.macos.service.log");
  }
  std::string result(const std::string& job) { return readAll(job + "/result.json"); }
  std::string phaseOf(const std::string& job) {
    auto j = readJob(job, root_.paths);
    // An unreadable job yields its error in angle brackets, which matches no phase, so the
    // comparison fails with the reason in its output.
    return j ? j->Phase : "<" + j.error().message() + ">";
  }
  // Starts of the app stand-in, by version, from its log.
  int starts(const std::string& version) {
    std::string log = root_.appLog();
    int n = 0;
    // The space before and the newline after pin the whole version: looking for "1.1.0" does not
    // count "11.1.0" or "1.1.0-beta". Each search starts one past the previous hit, and npos ends
    // the loop.
    for (size_t p = 0; (p = log.find(" " + version + "\n", p)) != std::string::npos; ++p) n++;
    return n;
  }
};

TEST_F(ApplyTest, InstallsTheReleaseAndTheNewAppConfirms) {
  const std::string job = root_.stageJob("1.1.0");
  AckWhenInstalled ack(root_, "1.1.0");
  auto r = ApplyJob(env_, job);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(result(job), "{\"status\":\"done\",\"version\":\"1.1.0\"}");
  EXPECT_EQ(phaseOf(job), "done");
  EXPECT_EQ(root_.installed(), MacRoot::all("1.1.0"));
  EXPECT_TRUE(validateProtectedTree(root_.paths.appBundle, true)) << "the new bundle carries the published modes";
  // The replaced bundle stays in the job directory after a success, which is where a rollback
  // would have taken it from.
  EXPECT_EQ(readAll(job + "/previous-app/Contents/Frameworks/A.framework/Versions/A/A"), "framework 1.0.0\n");
  EXPECT_EQ(starts("1.1.0"), 1) << "the new app was relaunched in the owner's session\n" << root_.appLog();
  EXPECT_EQ(readAll(root_.paths.helperDir + "/installed.json"), "{\"ownerUid\":501}");
  EXPECT_FALSE(fs::exists(root_.paths.applications + "/.VESK-update-" + fs::path(job).filename().string()));
}

// Failures before the swap leave everything installed untouched; the job ends
// failed and the old app is opened again.
TEST_F(ApplyTest, RefusalsBeforeTheSwapTouchNothingInstalled) {
  struct Case {
    const char* name;
    std::function<std::string()> stage;
    std::string error;
    bool cleanup;  // result.json written and the app relaunched
  };
  // Lives outside the cases because the staging lambda sets it and the loop below kills the
  // process after the check; 0 means there is no such process.
  pid_t busy = 0;
  std::vector<Case> cases = {
      {"not scheduled",
       [&] {
         std::string j = root_.stageJob("1.1.0");
         auto job = *readJob(j, root_.paths);
         (void)setPhase(j, job, "ready");
         // Moves the phase off "scheduled". ApplyJob then has no claim on the job, so it must
         // write no result and start no app, hence cleanup is false.
         return j;
       },
       "not scheduled", false},
      {"app does not quit",
       [&] {
         busy = ::fork();
         // The child stands for an app that ignores the request to quit. It sleeps until the loop
         // kills it, and would leave by _exit so that it never runs the parent's tests or
         // teardown.
         if (busy == 0) {
           ::pause();
           ::_exit(0);
         }
         return root_.stageJob("1.1.0", busy);
       },
       "app still running", true},
      {"signature fails",
       [&] {
         return root_.stageJob("1.1.0", 0, "1.0.0", [](const std::string& b) {
           testing::writeAll(b + "/Contents/Resources/extra", "not sealed\n");
         });
       },
       "exit status 1", true},
      {"version differs", [&] { return root_.stageJob("1.1.0", 0, "1.0.0", {}, "1.2.0"); }, "wrong app version", true},
      {"manifest changed",
       [&] {
         std::string j = root_.stageJob("1.1.0");
         auto job = *readJob(j, root_.paths);
         // Only job.json changes, by one byte in the recorded size, while the signed manifest
         // stays as staged; the two no longer agree.
         job.Target.Bytes += 1;
         (void)writeJSON(j + "/job.json", toJSON(job));
         return j;
       },
       "release no longer valid", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string job = c.stage();
    // Earlier cases have already reopened 1.0.0 and the log is kept, so a relaunch shows as a rise
    // over this count, not as a fixed number.
    const int before = starts("1.0.0");
    auto r = ApplyJob(env_, job);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(root_.installed(), MacRoot::all("1.0.0"));
    if (c.cleanup) {
      EXPECT_EQ(result(job), "{\"status\":\"failed\"}");
      EXPECT_EQ(phaseOf(job), "failed");
      // The relaunched app logs its start on its own time, so this waits up to 100 times 10 ms,
      // one second, for the count to move.
      for (int i = 0; i < 100 && starts("1.0.0") == before; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_GT(starts("1.0.0"), before) << "the old app is opened again";
    } else {
      EXPECT_FALSE(fs::exists(job + "/result.json"));
      EXPECT_EQ(starts("1.0.0"), before);
    }
    // Killing alone would leave a zombie, so the child is reaped too; clearing busy keeps the
    // later cases from signalling a pid that is no longer theirs.
    if (busy > 0) {
      ::kill(busy, SIGKILL);
      ::waitpid(busy, nullptr, 0);
      busy = 0;
    }
    fs::remove_all(job);
  }

  // The same environment with an ordinary user's id. The refusal comes before the job is touched,
  // so its phase is still "scheduled" afterwards.
  SystemEnv user = env_;
  user.euid = [] { return uid_t(501); };
  const std::string job = root_.stageJob("1.1.0");
  auto r = ApplyJob(user, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome(r.error()), "Refused: administrator required");
  EXPECT_EQ(phaseOf(job), "scheduled");
}

// A job directory tampered with after the updater made it is refused with the
// rule it breaks; nothing installed changes and nothing outside the root goes.
TEST_F(ApplyTest, TamperedJobsAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> tamper;
    std::string error;
  };
  // A path beside the updates root that links are made to point at. It is cleared before each
  // case, since one may leave a file there and another a directory.
  const std::string outside = root_.base + "/outside";
  std::vector<Case> cases = {
      {"job directory of another owner", [](const std::string& j) { ::chown(j.c_str(), 501, 501); },
       "unprotected update path"},
      {"job directory writable by others", [](const std::string& j) { ::chmod(j.c_str(), 0777); },
       "unprotected update path"},
      {"job.json a link",
       [&](const std::string& j) {
         // The record itself is moved and stays valid, so the link is the one thing left to object
         // to.
         fs::rename(j + "/job.json", outside);
         fs::create_symlink(outside, j + "/job.json");
       },
       "unprotected update path"},
      {"archive writable by the group", [](const std::string& j) { ::chmod((j + "/release.tar.gz").c_str(), 0660); },
       "unprotected update path"},
      {"archive hard-linked outside",
       [&](const std::string& j) { ::link((j + "/release.tar.gz").c_str(), outside.c_str()); }, "unprotected update path"},
      {"manifest re-signed by another key",
       [](const std::string& j) {
         // The payload is taken over unchanged and signed with a fresh key, so the contents are
         // right and the signature alone must cause the refusal.
         testing::TestKey other;
         auto env = nlohmann::json::parse(readAll(j + "/manifest.json"));
         auto payload = *base64Decode(env["payload"].get<std::string>());
         (void)writeJSON(j + "/manifest.json",
                         nlohmann::json::parse(other.envelope(std::string(payload.begin(), payload.end()))));
       },
       "release no longer valid"},
      {"archive altered",
       [](const std::string& j) {
         std::string a = readAll(j + "/release.tar.gz");
         // Flips the lowest bit of the middle byte. The length stays the same and the file is
         // written back with mode 0600, so neither a size check nor the permission rule would
         // catch it; the contents must be checked.
         a[a.size() / 2] ^= 1;
         testing::writeAll(j + "/release.tar.gz", a, 0600);
       },
       "archive integrity failed"},
      {"extracted planted as a link",
       [&](const std::string& j) {
         // The link leads to a real directory, so unpacking through it would succeed. Creating
         // "extracted" has to fail on the existing name instead.
         fs::create_directories(outside);
         fs::create_symlink(outside, j + "/extracted");
       },
       "mkdir"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(outside);
    const std::string job = root_.stageJob("1.1.0");
    c.tamper(job);
    auto r = ApplyJob(env_, job);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.error), std::string::npos) << r.error().message();
    EXPECT_EQ(root_.installed(), MacRoot::all("1.0.0"));
    // Matters for the planted link, where the directory it points to must survive the job's
    // cleanup; in the other cases the second half makes it pass.
    EXPECT_TRUE(fs::exists(outside) || c.error != "mkdir");
    ::chmod(job.c_str(), 0700);
    ::chown(job.c_str(), 0, 0);
    fs::remove_all(job);
  }
}

// Failures after the swap began: the previous bundle, helper, launch definition
// and service come back; the new bundle is parked in "failed-app".
TEST_F(ApplyTest, FailuresAfterTheSwapRollEverythingBack) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string error;
  };
  // Each case sets the same switch anew, so the second one also clears "installer-fails". No
  // AckWhenInstalled runs in this test, so with a working installer the wait for the new app runs
  // out.
  std::vector<Case> cases = {
      {"installer exits non-zero", [&] { root_.setSwitch("switches", "installer-fails"); }, "exit status 3"},
      {"new app never acknowledges", [&] { root_.setSwitch("switches", ""); }, "new app did not confirm startup"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::string job = root_.stageJob("1.1.0");
    auto r = ApplyJob(env_, job);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().find(c.error) != std::string::npos, true) << r.error().message();
    EXPECT_EQ(root_.installed(), MacRoot::all("1.0.0"));
    EXPECT_EQ(result(job), "{\"status\":\"failed\"}");
    EXPECT_EQ(phaseOf(job), "failed");
    // The framework file tells the bundles apart: 1.1.0 is now in failed-app, and previous-app is
    // gone because that bundle was moved back into place.
    EXPECT_EQ(readAll(job + "/failed-app/Contents/Frameworks/A.framework/Versions/A/A"), "framework 1.1.0\n");
    EXPECT_FALSE(fs::exists(job + "/previous-app"));
    EXPECT_TRUE(validateProtectedTree(root_.paths.helperDir, true));
    // launchctl print returns 0 when the service is loaded, so this shows that it was started
    // again and not just that its files are back.
    EXPECT_EQ(root_.launchctl({"print", "system/app.vesk.macos.service"}), 0);
    fs::remove_all(job);
  }
}

// The candidate's copy beside the application is made before the service stops:
// when it cannot be made, the rollback finds the service never stopped, and the
// old bundle, helper and service stay as they were.
TEST_F(ApplyTest, AStagingFailureNeverStopsTheService) {
  const std::string job = root_.stageJob("1.1.0");
  const std::string staging = root_.paths.applications + "/.VESK-update-" + fs::path(job).filename().string();
  // An existing directory at the exact staging path makes the copy impossible. The name is derived
  // from the job's directory name, so it can be predicted here.
  fs::create_directories(staging);
  // The install in SetUp has already written to the journal; cutting at this size leaves the calls
  // made by ApplyJob.
  const size_t journalBefore = readAll(root_.state() + "/journal").size();
  auto r = ApplyJob(env_, job);
  ASSERT_FALSE(r);
  EXPECT_EQ(outcome(r.error()), "Refused: occupied app staging path");
  const std::string journal = readAll(root_.state() + "/journal").substr(journalBefore);
  EXPECT_EQ(journal.find("launchctl bootout system/app.vesk.macos.service"), std::string::npos) << journal;
  EXPECT_EQ(root_.launchctl({"print", "system/app.vesk.macos.service"}), 0);
  EXPECT_EQ(root_.installed(), MacRoot::all("1.0.0"));
  EXPECT_EQ(result(job), "{\"status\":\"failed\"}");
  EXPECT_EQ(phaseOf(job), "failed");
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(job + "/previous-app"));
}

// The apply process dies right after each step it passes; recovery (as the
// recovery daemon runs it) then leaves exactly one whole version installed and
// running, and the job gone.
TEST_F(ApplyTest, CrashAtEveryStepIsFinishedOrRolledBackByRecovery) {
  for (const char* point : kCheckpoints) {
    SCOPED_TRACE(point);
    const std::string p = point;
    // Marks the point of no return: a crash at "acked" or "done" must end with 1.1.0 installed,
    // and one at any other checkpoint must go back to 1.0.0.
    const bool ackedAlready = p == "acked" || p == "done";
    const std::string job = root_.stageJob("1.1.0");
    // The new app's acknowledgement runs on a thread of this process, started
    // after the fork: a child forked while another thread holds an allocator
    // lock (the sanitizers' allocator has no fork handler) would wait forever.
    std::optional<AckWhenInstalled> ack;
    pid_t child = ::fork();
    if (child == 0) {
      SystemEnv crashing = env_;
      crashing.checkpoint = [p](std::string_view at) {
        // _exit runs no destructors and flushes nothing, so the disk is left much as a kill would
        // leave it. 137 is the shell's code for SIGKILL, 128 + 9, and differs from the 1 used
        // below.
        if (at == p) ::_exit(137);
      };
      auto r = ApplyJob(crashing, job);
      // Reached when ApplyJob returns without passing the checkpoint; exit code 1 then fails the
      // parent's assertion, and this line says how the step ended.
      std::fprintf(stderr, "apply step ended early: %s\n", r ? "ok" : r.error().message().c_str());
      ::_exit(1);
    }
    // The last two checkpoints cannot be reached without an acknowledgement; the others are
    // reached without one.
    if (ackedAlready) ack.emplace(root_, "1.1.0");
    int st = 0;
    ::waitpid(child, &st, 0);
    // Joins the polling thread, so nothing but recovery works on the job from here on.
    ack.reset();
    // On failure, the tools' journal (repeats folded) tells which step went wrong.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 137) << "the apply step reached " << p << "\n"
                                                         << [&] {
                                                              std::istringstream in(readAll(root_.state() + "/journal"));
                                                              std::string out, line, last;
                                                              while (std::getline(in, line)) {
                                                                // Polling writes the same line many times; dropping
                                                                // direct repeats leaves the order of the steps
                                                                // readable.
                                                                if (line == last) continue;
                                                                last = line;
                                                                out += line + "\n";
                                                              }
                                                              // Keeps the end, where the trouble is: of 5000
                                                              // characters it prints those from 1000 on, and a
                                                              // shorter text is printed whole.
                                                              return out.substr(out.size() > 4000 ? out.size() - 4000 : 0);
                                                            }();

    // Runs in the parent with the plain env_, whose checkpoint does not exit, so recovery can go
    // through to its end.
    auto r = RecoverRoot(env_, root_.paths.updatesRoot);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(root_.installed(), MacRoot::all(ackedAlready ? "1.1.0" : "1.0.0"));
    EXPECT_TRUE(root_.jobs().empty());
    EXPECT_FALSE(fs::exists(root_.paths.applications + "/.VESK-update-" + fs::path(job).filename().string()));
    EXPECT_TRUE(validateProtectedTree(root_.paths.appBundle, true));
    EXPECT_EQ(root_.tool(root_.paths.codesign, {"--verify", "--deep", "--strict", root_.paths.appBundle}), 0)
        << "the installed bundle is whole, not torn";
    EXPECT_TRUE(validateProtectedTree(root_.paths.helperDir, true));

    // Back to the old version for the next point.
    if (ackedAlready) root_.install("1.0.0");
  }
}

TEST_F(ApplyTest, RecoveryOfAnAcknowledgedJobCompletesItWithoutRollback) {
  const std::string job = root_.stageJob("1.1.0");
  auto j = *readJob(job, root_.paths);
  // Only the records say that the update happened; the bundle on disk was never swapped. Recovery
  // must decide by the phase together with ack.json, and an unchanged journal shows that it called
  // no tool.
  ASSERT_TRUE(setPhase(job, j, "installed"));
  ASSERT_TRUE(writeJSON(job + "/ack.json", nlohmann::json{{"version", "1.1.0"}}));
  const std::string journal = readAll(root_.state() + "/journal");
  ASSERT_TRUE(RecoverRoot(env_, root_.paths.updatesRoot));
  EXPECT_TRUE(root_.jobs().empty());
  EXPECT_EQ(readAll(root_.state() + "/journal"), journal) << "no tool ran: nothing was rolled back";
}

// Killed while the candidate was being copied beside the application: the
// half-made staging copy goes with the rollback.
TEST_F(ApplyTest, RecoveryRemovesAHalfMadeStagingCopy) {
  const std::string job = root_.stageJob("1.1.0");
  auto j = *readJob(job, root_.paths);
  // At this phase the old bundle may not have been moved yet. There is no previous-app here, so
  // the rollback must cope without one and leave 1.0.0 in place.
  ASSERT_TRUE(setPhase(job, j, "switching"));
  const std::string staging = root_.paths.applications + "/.VESK-update-" + fs::path(job).filename().string();
  testing::writeAll(staging + "/Contents/Info.plist", "half");
  // Has the same prefix but another job's name, so a cleanup that matched by prefix would delete
  // it and fail the test.
  const std::string unrelated = root_.paths.applications + "/.VESK-update-job-other";
  fs::create_directories(unrelated);
  ASSERT_TRUE(RecoverRoot(env_, root_.paths.updatesRoot));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(unrelated)) << "only this job's staging path is touched";
  EXPECT_EQ(root_.installed(), MacRoot::all("1.0.0"));
  EXPECT_TRUE(root_.jobs().empty());
}

TEST_F(ApplyTest, RecoveryRefusesForeignRootsAndKeepsLockedJobs) {
  // The path is refused for its spelling: a root containing ".." is not accepted in place of the
  // configured one.
  EXPECT_EQ(outcome(RecoverRoot(env_, root_.paths.updatesRoot + "/../updates").error()),
            "Refused: unexpected recovery root");
  fs::remove_all(root_.paths.updatesRoot);
  EXPECT_TRUE(RecoverRoot(env_, root_.paths.updatesRoot)) << "a missing root is nothing to do";

  const std::string job = root_.stageJob("1.1.0");
  {
    // The lock is held until the end of this block. Recovery reports success while skipping the
    // job, and the same call after the block removes it, so the lock alone makes the difference.
    auto lock = LockJob(job);
    ASSERT_TRUE(lock);
    ASSERT_TRUE(RecoverRoot(env_, root_.paths.updatesRoot));
    EXPECT_EQ(root_.jobs().size(), 1u) << "a job an apply step holds is left to it";
  }
  ASSERT_TRUE(RecoverRoot(env_, root_.paths.updatesRoot));
  EXPECT_TRUE(root_.jobs().empty()) << "an abandoned scheduled job is removed";

  // The root was removed or emptied above, so it is created if need be and then given to the user;
  // its owner is now what recovery objects to.
  fs::create_directories(root_.paths.updatesRoot);
  ::chown(root_.paths.updatesRoot.c_str(), 501, 501);
  EXPECT_EQ(outcome(RecoverRoot(env_, root_.paths.updatesRoot).error()), "Refused: unprotected update path");
}

TEST_F(ApplyTest, WaitAndLaunchFollowsTheJob) {
  // The open tool fails here, so that the step's own launches show in the journal
  // and its failure comes back (the app would otherwise run as root).
  root_.setSwitch("switches", "open-fails");
  const std::string openLine = "open -a " + root_.paths.appBundle + " --args --hidden\n";
  // Counts over the whole journal, so the expected values add up through the test: 0 after the
  // timeout and after "done", 1 after "failed", 2 after "installed".
  auto opens = [&] {
    std::string j = readAll(root_.state() + "/journal");
    int n = 0;
    for (size_t p = 0; (p = j.find(openLine, p)) != std::string::npos; ++p) n++;
    return n;
  };
  const std::string job = root_.stageJob("1.1.0");
  auto j = *readJob(job, root_.paths);
  // Nothing applies this job, so its phase stays "scheduled" until the wait gives up.
  EXPECT_EQ(outcome(WaitAndLaunch(env_, job).error()), "Timeout: update timeout");
  EXPECT_EQ(opens(), 0);

  ASSERT_TRUE(setPhase(job, j, "done"));
  EXPECT_TRUE(WaitAndLaunch(env_, job));
  EXPECT_EQ(opens(), 0) << "a finished update launches nothing";

  // The phases are written directly and in no natural order; each call to WaitAndLaunch goes by
  // the phase it finds in the job.
  ASSERT_TRUE(setPhase(job, j, "failed"));
  auto r = WaitAndLaunch(env_, job);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("exit status 1"), std::string::npos) << r.error().message();
  EXPECT_EQ(opens(), 1);

  ASSERT_TRUE(setPhase(job, j, "installed"));
  EXPECT_FALSE(WaitAndLaunch(env_, job)) << "the launch on reaching installed failed";
  EXPECT_EQ(opens(), 2);
  // This path lies outside the updates root, and it is refused before any phase is read from it.
  EXPECT_EQ(outcome(WaitAndLaunch(env_, root_.base + "/job-1").error()), "Refused: unexpected job directory");
}

}  // namespace
}  // namespace vesk::desktopupdate
