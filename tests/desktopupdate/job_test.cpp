/*
 * Tests the on-disk side of an update job: path protection, the updates root, job directories and
 * their lock, the job and acknowledgement records, the archive check and the file copy. JobTest
 * builds a directory tree in scratch space, and VerifyArchiveTest adds a signed manifest and a
 * matching archive to it. Most tests start from a state that is accepted, spoil one thing and
 * compare the text from outcome(), so a refusal can be traced to that one change. The fixture
 * tests change owners and are skipped unless run as root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "desktopupdate/copy_file.h"
#include "desktopupdate/job_dir.h"
#include "desktopupdate/job_record.h"
#include "desktopupdate/outcome.h"
#include "desktopupdate/protected.h"
#include "desktopupdate/signing.h"
#include "desktopupdate/staged.h"
#include "support/scratch_dir.h"

namespace vesk::desktopupdate {
namespace {

namespace fs = std::filesystem;
using testing::TestKey;

// Just has to differ from root's uid 0; no such account needs to exist for chown.
constexpr uid_t kOtherUser = 4242;

using testing::outcome;

// The stream is closed before chmod, which sets the exact mode whatever the umask. Rewriting an
// existing file keeps its inode, and with it the owner and any hard links.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  ::chmod(path.c_str(), mode);
}

// A missing file reads as an empty string.
std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// A Mac-like tree under a private directory: Library/Application Support/VESK.
class JobTest : public ::testing::Test {
 protected:
  vesk::testing::ScratchDir tmp_{vesk::testing::kMemoryScratch};
  platform::Paths paths_;

  // The modes are set explicitly because a loose umask could leave a parent group-writable, and
  // PrepareRoot refuses that.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the update paths must be owned by root";
    paths_.library = tmp_ / "Library";
    paths_.appSupport = paths_.library + "/Application Support";
    paths_.supportDir = paths_.appSupport + "/VESK";
    paths_.updatesRoot = paths_.supportDir + "/updates";
    fs::create_directories(paths_.supportDir);
    for (auto* d : {&paths_.library, &paths_.appSupport, &paths_.supportDir}) ::chmod(d->c_str(), 0755);
  }

  // Prepares the root first, since a job directory is accepted only below a protected one. Calling
  // it again with another name gives a second job under the same root.
  std::string makeJobDir(const std::string& name = "job-123") {
    EXPECT_TRUE(PrepareRoot(paths_.updatesRoot, paths_));
    std::string dir = paths_.updatesRoot + "/" + name;
    ::mkdir(dir.c_str(), 0700);
    return dir;
  }
};

// Each row builds one path and states whether a directory is expected there. Wrong type, wrong
// owner, a group or other write bit, a second hard link and a symlink all end in the same refusal.
TEST_F(JobTest, ProtectedPathRules) {
  const std::string f = tmp_ / "f";
  const std::string d = tmp_ / "d";
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string path;
    bool dir;
    std::string want;
  } cases[] = {
      {"file", [&] { writeFile(f, "x", 0644); }, f, false, "ok"},
      {"read-only file", [&] { writeFile(f, "x", 0400); }, f, false, "ok"},
      {"directory without execute",
       [&] {
         // With 0700 the owner keeps all rights and group and others have none.
         fs::create_directory(d);
         ::chmod(d.c_str(), 0700);
       },
       d, true, "ok"},
      {"group-writable file", [&] { writeFile(f, "x", 0664); }, f, false, "Refused: unprotected update path"},
      {"other-writable dir",
       [&] {
         // In 0757 the group digit 5 has no write bit, so the refusal comes from the 7 for others.
         fs::create_directory(d);
         ::chmod(d.c_str(), 0757);
       },
       d, true, "Refused: unprotected update path"},
      {"another owner",
       [&] {
         writeFile(f, "x", 0644);
         ::chown(f.c_str(), kOtherUser, 0);
       },
       f, false, "Refused: unprotected update path"},
      {"second hard link",
       [&] {
         writeFile(f, "x", 0644);
         ::link(f.c_str(), (tmp_ / "f2").c_str());
       },
       f, false, "Refused: unprotected update path"},
      {"link to a good file",
       [&] {
         // The target alone would pass, like the first row, so it is the link itself that is
         // refused.
         writeFile(tmp_ / "real", "x", 0644);
         ::symlink("real", f.c_str());
       },
       f, false, "Refused: unprotected update path"},
      {"directory where a file is expected", [&] { fs::create_directory(f); }, f, false,
       "Refused: unprotected update path"},
      {"file where a directory is expected", [&] { writeFile(d, "x", 0644); }, d, true,
       "Refused: unprotected update path"},
  };
  for (const auto& c : cases) {
    // The rows share these paths as files, directories and links, so leftovers would make a later
    // setup fail or test the wrong thing.
    for (const auto& p : {f, d, tmp_ / "f2", tmp_ / "real"}) fs::remove_all(p);
    c.setup();
    EXPECT_EQ(outcome(Protected(c.path, c.dir)), c.want) << c.name;
  }
  // Absence keeps its errno instead of becoming a refusal, so a caller can tell a missing file
  // from an unprotected one.
  auto missing = Protected(tmp_ / "missing", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().hasErrno(ENOENT));
}

TEST_F(JobTest, PrepareRootMakesAPrivateRoot) {
  ASSERT_EQ(outcome(PrepareRoot(paths_.updatesRoot, paths_)), "ok");
  struct stat st;
  ASSERT_EQ(::stat(paths_.updatesRoot.c_str(), &st), 0);
  // The mask drops the file type and keeps the permission, set-id and sticky bits, so a stray
  // special bit fails too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Again: an existing root is fine.
  EXPECT_EQ(outcome(PrepareRoot(paths_.updatesRoot, paths_)), "ok");

  // The path must equal the configured root as text; even a trailing slash is too much.
  EXPECT_EQ(outcome(PrepareRoot(paths_.updatesRoot + "/", paths_)), "Refused: invalid root");
  EXPECT_EQ(outcome(PrepareRoot(tmp_ / "elsewhere", paths_)), "Refused: invalid root");
  // The refusal must come before anything is created.
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));

  ::chmod(paths_.appSupport.c_str(), 0775);
  // The root itself is still 0700 here, so this shows that its parents are checked as well.
  EXPECT_EQ(outcome(PrepareRoot(paths_.updatesRoot, paths_)), "Refused: unprotected update path");
  ::chmod(paths_.appSupport.c_str(), 0755);

  fs::remove_all(paths_.updatesRoot);
  fs::create_directory(tmp_ / "planted");
  // The link leads to a real directory, so following it would appear to work.
  fs::create_symlink(tmp_ / "planted", paths_.updatesRoot);
  EXPECT_EQ(outcome(PrepareRoot(paths_.updatesRoot, paths_)), "Refused: unprotected update path");
}

TEST_F(JobTest, ValidJobDir) {
  const std::string job = makeJobDir();
  EXPECT_EQ(outcome(validJobDir(job, paths_)), "ok");
  // This directory exists, so it is refused for where it lies and not for being absent.
  fs::create_directories(tmp_ / "other/job-1");
  // In order: outside the root, the wrong name prefix, one level too deep, a dotted path that
  // resolves to the good job, the root itself and a relative name.
  const std::string cases[] = {
      tmp_ / "other/job-1",
      paths_.updatesRoot + "/task-1",
      paths_.updatesRoot + "/job-123/job-1",
      paths_.updatesRoot + "/../updates/job-123",
      paths_.updatesRoot,
      "job-123",
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(validJobDir(c, paths_)), "Refused: unexpected job directory") << c;

  ::chown(job.c_str(), kOtherUser, 0);
  // The path is acceptable as text here, so this refusal comes from the owner on disk. The owner
  // is put back below so that the root's mode is the sole cause of the next one.
  EXPECT_EQ(outcome(validJobDir(job, paths_)), "Refused: unprotected update path");
  ::chown(job.c_str(), 0, 0);
  ::chmod(paths_.updatesRoot.c_str(), 0770);
  EXPECT_EQ(outcome(validJobDir(job, paths_)), "Refused: unprotected update path");
}

TEST_F(JobTest, SecondLockFailsAtOnce) {
  const std::string job = makeJobDir();
  auto first = LockJob(job);
  ASSERT_TRUE(first) << first.error().message();
  struct stat st;
  ASSERT_EQ(::stat((job + "/apply.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The time limit catches a lock call that waits for the holder instead of failing.
  auto start = std::chrono::steady_clock::now();
  auto second = LockJob(job);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().hasErrno(EWOULDBLOCK)) << second.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  first->unlock();
  auto third = LockJob(job);
  EXPECT_TRUE(third);
  // The lock file stays for the next holder.
  third->unlock();
  EXPECT_TRUE(fs::exists(job + "/apply.lock"));

  const std::string other = makeJobDir("job-456");
  // The link dangles, so opening it with plain creation would make a file outside the job
  // directory. The check below makes sure that none appeared.
  fs::create_symlink(tmp_ / "elsewhere.lock", other + "/apply.lock");
  EXPECT_FALSE(LockJob(other));
  EXPECT_FALSE(fs::exists(tmp_ / "elsewhere.lock"));
}

// A valid record that the tests alter one field at a time. The target 1.3.0 is newer than the
// current 1.2.3, which verifyArchive requires.
Job sampleJob() {
  Job j;
  j.Current = "1.2.3";
  j.Platform = "macos";
  j.App = "/Applications/VESK.app";
  j.OwnerUID = 501;
  j.Phase = phase::kDownload;
  j.Target = testing::releaseFor("1.3.0", "macos");
  return j;
}

TEST_F(JobTest, JobRecordRoundTripAndRefusals) {
  const std::string job = makeJobDir();
  Job j = sampleJob();
  // setPhase changes the record in memory and writes it to disk, so both are checked.
  ASSERT_EQ(outcome(setPhase(job, j, phase::kReady)), "ok");
  EXPECT_EQ(j.Phase, "ready");
  // Compares the raw text, which pins the field names, their order and the compact form.
  EXPECT_EQ(readAll(job + "/job.json"),
            R"({"schema":1,"current":"1.2.3","platform":"macos","app":"/Applications/VESK.app","ownerUid":501,)"
            R"("clientPid":0,"phase":"ready","target":{"version":"1.3.0","url":)"
            R"("https://updates.vesk.app/win/updates/VESK-1.3.0-macOS-arm64.tar.gz","bytes":1234,"sha256":")" +
                std::string(64, 'a') + R"("}})");
  struct stat st;
  ASSERT_EQ(::stat((job + "/job.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto back = readJob(job, paths_);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, j);

  using J = nlohmann::ordered_json;
  struct Case {
    std::string name;
    std::function<void(J&)> edit;
  } cases[] = {
      {"app of another bundle", [](J& v) { v["app"] = "/Applications/Other.app"; }},
      {"negative ownerUid", [](J& v) { v["ownerUid"] = -1; }},
      {"ownerUid as text", [](J& v) { v["ownerUid"] = "501"; }},
      {"schema 2", [](J& v) { v["schema"] = 2; }},
      {"windows platform", [](J& v) { v["platform"] = "windows"; }},
      {"bad current version", [](J& v) { v["current"] = "1.2"; }},
      {"target not an object", [](J& v) { v["target"] = "x"; }},
  };
  for (const auto& c : cases) {
    // Every row edits a fresh valid record, so the edited field alone explains the refusal.
    J v = toJSON(sampleJob());
    c.edit(v);
    writeFile(job + "/job.json", v.dump());
    EXPECT_EQ(outcome(readJob(job, paths_)), "Refused: invalid job") << c.name;
  }
  writeFile(job + "/job.json", "{not json");
  EXPECT_EQ(outcome(readJob(job, paths_)), "Refused: invalid job");
  // The content is valid again; the group write bit in 0620 is what gets it refused.
  writeFile(job + "/job.json", toJSON(sampleJob()).dump(), 0620);
  EXPECT_EQ(outcome(readJob(job, paths_)), "Refused: unprotected update path");
  fs::remove(job + "/job.json");
  auto missing = readJob(job, paths_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().hasErrno(ENOENT));
}

// An acknowledgement counts when the file is protected and its version is the text of the job's
// target version. A missing file is simply no acknowledgement.
TEST_F(JobTest, Acknowledgement) {
  const std::string job = makeJobDir();
  Job j = sampleJob();
  EXPECT_FALSE(acked(job, j));
  ASSERT_TRUE(writeJSON(job + "/ack.json", nlohmann::json{{"version", "1.3.0"}}));
  EXPECT_TRUE(acked(job, j));
  j.Target.Version = "1.3.1";
  EXPECT_FALSE(acked(job, j));
  // Restored so that the mode set next is the only thing wrong.
  j.Target.Version = "1.3.0";
  ::chmod((job + "/ack.json").c_str(), 0666);
  EXPECT_FALSE(acked(job, j));
  // This also resets the mode to 0600, leaving the numeric version as the cause.
  writeFile(job + "/ack.json", R"({"version":130})");
  EXPECT_FALSE(acked(job, j));
}

class VerifyArchiveTest : public JobTest {
 protected:
  TestKey key_;
  std::string job_;
  // 5007 bytes: 5000 of filler and the 7 of "release".
  std::string archiveBytes_ = std::string(5000, 'z') + "release";
  Job j_;

  void SetUp() override {
    JobTest::SetUp();
    // GTEST_SKIP in the base only returns from the base's SetUp, so the skip has to be checked
    // here before going on.
    if (IsSkipped()) return;
    job_ = makeJobDir();
    j_ = sampleJob();
    j_.Target.Bytes = static_cast<int64_t>(archiveBytes_.size());
    j_.Target.SHA256 = sha256Hex(archiveBytes_);
    writeFile(job_ + "/release.tar.gz", archiveBytes_);
    store(j_.Target);
  }
  // Signs a manifest carrying the given macOS release with this fixture's key. Passing a release
  // other than j_.Target makes a genuine manifest that disagrees with the job.
  void store(const Release& mac) {
    auto m = testing::manifestJSON(mac.Version);
    m["releases"]["macos"] = toJSON(mac);
    // As the updater keeps it: the envelope re-encoded as compact JSON.
    ASSERT_TRUE(writeJSON(job_ + "/manifest.json", nlohmann::json::parse(key_.envelope(m.dump()))));
  }
  std::string check() { return outcome(verifyArchive(job_, j_, key_.pub())); }
};

TEST_F(VerifyArchiveTest, AcceptsTheStagedRelease) { EXPECT_EQ(check(), "ok"); }

TEST_F(VerifyArchiveTest, ManifestMustStillMatchTheJob) {
  Release changed = j_.Target;
  // The signature is good, but the hash in the manifest no longer equals the one in the job.
  changed.SHA256 = std::string(64, 'c');
  store(changed);
  EXPECT_EQ(check(), "Integrity: release no longer valid");

  store(j_.Target);
  j_.Current = "1.3.0";  // not older than the target any more
  EXPECT_EQ(check(), "Integrity: release no longer valid");
  j_.Current = "1.2.3";

  // The release matches the job exactly; the signing key is what differs.
  TestKey other;
  auto m = testing::manifestJSON("1.3.0");
  m["releases"]["macos"] = toJSON(j_.Target);
  writeFile(job_ + "/manifest.json", other.envelope(m.dump()));
  EXPECT_EQ(check(), "Integrity: release no longer valid");
  // The production key is the default and did not sign this.
  EXPECT_EQ(outcome(verifyArchive(job_, j_)), "Integrity: release no longer valid");

  store(j_.Target);
  ::chmod((job_ + "/manifest.json").c_str(), 0622);
  EXPECT_EQ(check(), "Refused: unprotected update path");
}

TEST_F(VerifyArchiveTest, ArchiveMustMatchByteForByte) {
  std::string altered = archiveBytes_;
  // One flipped bit keeps the size at 5007, so only the hash can catch it. The next two cases have
  // 5008 and 5006 bytes.
  altered[1234] ^= 1;
  writeFile(job_ + "/release.tar.gz", altered);
  EXPECT_EQ(check(), "Integrity: archive integrity failed");
  writeFile(job_ + "/release.tar.gz", archiveBytes_ + "!");
  EXPECT_EQ(check(), "Integrity: archive integrity failed");
  writeFile(job_ + "/release.tar.gz", archiveBytes_.substr(1));
  EXPECT_EQ(check(), "Integrity: archive integrity failed");
  // The right bytes again, with a mode that passes, so the second hard link is the cause.
  writeFile(job_ + "/release.tar.gz", archiveBytes_, 0644);
  ::link((job_ + "/release.tar.gz").c_str(), (tmp_ / "second-name").c_str());
  EXPECT_EQ(check(), "Refused: unprotected update path");
}

TEST_F(JobTest, CopyFile) {
  const std::string src = tmp_ / "src";
  const std::string dst = tmp_ / "dst";
  // 300003 bytes with a distinct tail, so a copy that loses its last part does not compare equal.
  writeFile(src, std::string(300000, 'b') + "end", 0600);

  // In order: group write, other write, both, the sticky bit and set-uid. None may leave a
  // destination file behind.
  for (mode_t bad : {0775, 0757, 0666, 01755, 04755}) {
    EXPECT_EQ(outcome(copyFile(src, dst, bad)), "Refused: unsafe copy permissions") << std::oct << bad;
    EXPECT_FALSE(fs::exists(dst));
  }

  // This umask would cut a file created with 0755 down to 0700, so the copy has to set the mode
  // itself. The umask belongs to the whole process and is restored right after the call.
  mode_t old = ::umask(077);
  auto r = copyFile(src, dst, 0755);
  ::umask(old);
  ASSERT_EQ(outcome(r), "ok");
  EXPECT_EQ(readAll(dst), readAll(src));
  struct stat st;
  ::stat(dst.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // An existing destination is neither replaced nor removed.
  writeFile(dst, "keep me", 0644);
  EXPECT_NE(outcome(copyFile(src, dst, 0755)), "ok");
  EXPECT_EQ(readAll(dst), "keep me");

  // A link at the destination is not followed.
  fs::remove(dst);
  // The link dangles, so following it would create the target, which is checked below.
  fs::create_symlink(tmp_ / "target", dst);
  EXPECT_NE(outcome(copyFile(src, dst, 0644)), "ok");
  EXPECT_FALSE(fs::exists(tmp_ / "target"));

  fs::remove(dst);
  EXPECT_NE(outcome(copyFile(tmp_ / "missing", dst, 0644)), "ok");
  // symlink_status looks at the name itself, so even a dangling link left behind would be noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dst)));
}

// Unset texts and numbers are dropped instead of written as "" or 0. The second line sets all four
// progress fields and pins their order.
TEST(Records, StateAndApplyResultLeaveOutEmptyFields) {
  EXPECT_EQ(toJSON(State{.Status = "idle"}).dump(), R"({"status":"idle"})");
  EXPECT_EQ(toJSON(State{.Status = "downloading", .Version = "1.3.0", .Received = 10, .Bytes = 200}).dump(),
            R"({"status":"downloading","version":"1.3.0","received":10,"bytes":200})");
  EXPECT_EQ(toJSON(State{.Status = "error", .Code = "update_failed"}).dump(), R"({"status":"error","code":"update_failed"})");
  EXPECT_EQ(toJSON(ApplyResult{.Job = "/u/job-1"}).dump(), R"({"job":"/u/job-1"})");
  EXPECT_EQ(toJSON(ApplyResult{.Job = "/u/job-1", .Waiter = "/u/job-1/broker"}).dump(), R"({"job":"/u/job-1","waiter":"/u/job-1/broker"})");
}

}  // namespace
}  // namespace vesk::desktopupdate
