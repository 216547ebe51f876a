/*
 * Runs an Updater, mainly against HTTPS servers on loopback, and checks the State it reports, the
 * job directory it leaves and the requests the mirrors received. A test fills mirrors_ through
 * serve(), then builds the updater, which ties servers to mirror hosts by position, and drives it
 * with runCheck(). The clock, the program's own path and the broker start are seams, so tests move
 * clock_ by hand and read the recorded broker calls. The last test covers ChildReaper with real
 * child processes.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/atomic_file.h"
#include "desktopupdate/https_fixture.h"
#include "desktopupdate/job_dir.h"
#include "desktopupdate/job_record.h"
#include "desktopupdate/mirrors.h"
#include "desktopupdate/outcome.h"
#include "desktopupdate/signing.h"
#include "desktopupdate/staged.h"
#include "desktopupdate/updater.h"
#include "support/scratch_dir.h"

namespace vesk::desktopupdate {
namespace {

using namespace std::chrono_literals;
using testing::CertAuthority;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpsServer;
using testing::outcome;
using testing::TestKey;
namespace fs = std::filesystem;

// Every server gets all three names; its index in mirrors_ alone decides which host is routed to
// it.
const std::vector<std::string> kNames = {std::string(kMirrorHosts[0]), std::string(kMirrorHosts[1]),
                                         std::string(kMirrorHosts[2])};

// A file that cannot be opened reads as empty text.
std::string slurp(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A root that does not exist gives an empty list instead of an exception, so "no jobs" also holds
// when the root was never created.
std::vector<std::string> jobsIn(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(root, ec)) out.push_back(e.path().filename().string());
  return out;
}

// A product tree under a temp directory, three mirrors on loopback under their
// real names, and an updater for version 1.0.0 whose waits are shortened.
class UpdaterTest : public ::testing::Test {
 protected:
  // Declared before ca_, which is built from its path; members are initialized in declaration
  // order and destroyed in reverse.
  vesk::testing::ScratchDir tmp_{vesk::testing::kMemoryScratch};
  CertAuthority ca_{tmp_.path(), "vesk-test-ca"};
  TestKey key_;
  platform::Paths paths_;
  std::string archive_;
  std::vector<std::unique_ptr<HttpsServer>> mirrors_;
  // Program path and arguments of each broker start, in call order. The start itself launches
  // nothing and returns brokerResult_.
  std::vector<std::pair<std::string, std::vector<std::string>>> brokers_;
  Status brokerResult_ = ok();
  // The updater's idea of now. It stands still unless a test advances it, so the gap between
  // checks is tested without waiting.
  TimePoint clock_ = SteadyClock::now();

  void SetUp() override {
    paths_.library = tmp_ / "Library";
    paths_.appSupport = paths_.library + "/Application Support";
    paths_.supportDir = paths_.appSupport + "/VESK";
    paths_.updatesRoot = paths_.supportDir + "/updates";
    fs::create_directories(paths_.supportDir);
    // create_directories applies the umask, so the modes are set explicitly to be the same on
    // every machine.
    for (auto& d : {paths_.library, paths_.appSupport, paths_.supportDir}) ::chmod(d.c_str(), 0755);
    archive_.resize(700000);
    // A repeatable pattern that varies with position and includes zero bytes, so lost or shifted
    // data shows in the comparison.
    for (size_t i = 0; i < archive_.size(); ++i) archive_[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    // Stands in for the running executable that selfExe names; a staged job's broker file is
    // compared with it.
    std::ofstream(tmp_ / "prog") << "#!/bin/sh\necho program\n";
  }

  // Size and digest are taken from body, so serving that same body verifies, and serving anything
  // else does not.
  Release release(const std::string& version, const std::string& body) {
    return Release{.Version = version,
                   .URL = expectedArchiveURL(version, "macOS-arm64"),
                   .Bytes = static_cast<int64_t>(body.size()),
                   .SHA256 = sha256Hex(body)};
  }
  // Without a signer the fixture's own key signs, the one whose public half updater() installs.
  // The windows entry has the same version but filler size and digest, which do not matter to an
  // updater running as macos.
  std::string manifest(const Release& mac, const TestKey* signer = nullptr) {
    nlohmann::ordered_json m;
    m["schema"] = 1;
    m["releases"]["macos"] = toJSON(mac);
    m["releases"]["windows"] = toJSON(testing::releaseFor(mac.Version, "windows"));
    return (signer ? *signer : key_).envelope(m.dump());
  }

  // Each mirror: the manifest, then the archive answer it is given.
  void serve(const std::string& env, std::vector<std::function<HttpResponse()>> archiveAnswers) {
    // Adds one server per answer and keeps those already there, so a test that serves again clears
    // mirrors_ first. The handler copies env and the answer because it outlives this call.
    for (auto& a : archiveAnswers) {
      mirrors_.push_back(std::make_unique<HttpsServer>(ca_, kNames, [env, a](const HttpRequest& r) {
        if (r.path == "/win/updates/manifest.json") return HttpResponse{200, env, {}, 0ms};
        return a();
      }));
    }
  }
  // Call after the mirrors are in place: the routes are read from mirrors_ here, server i under
  // kMirrorHosts[i]. The seams capture this, so the updater must not outlive the fixture.
  std::shared_ptr<Updater> updater(const std::string& version = "1.0.0") {
    CurlOptions o;
    o.caFile = ca_.caFile();
    for (size_t i = 0; i < mirrors_.size(); ++i)
      o.connectTo.push_back(mirrors_[i]->connectTo(std::string(kMirrorHosts[i])));
    UpdaterSeams s;
    s.paths = paths_;
    s.key = key_.pub();
    // Far below the 3000 ms stall used in the fault test, so a silent mirror is given up quickly.
    s.idle = 300ms;
    s.manifestMirror = 5s;
    s.now = [this] { return clock_; };
    s.selfExe = [this]() -> Result<std::string> { return tmp_ / "prog"; };
    s.startBroker = [this](const std::string& p, const std::vector<std::string>& a) -> Status {
      brokers_.emplace_back(p, a);
      return brokerResult_;
    };
    auto u = Updater::New(Options{.Root = paths_.updatesRoot,
                                  .App = paths_.appBundle,
                                  .Version = version,
                                  .Platform = "macos",
                                  .OwnerUID = 501,
                                  .Fetch = std::shared_ptr<Client>(newCurlClient(o))},
                          s);
    EXPECT_TRUE(u);
    return *u;
  }
  size_t archiveRequests(size_t i) {
    size_t n = 0;
    // Each comparison adds 0 or 1, so every request other than the manifest counts as one for the
    // archive.
    for (auto& r : mirrors_[i]->requests()) n += r.path != "/win/updates/manifest.json";
    return n;
  }
  // Usable only where a check really starts, as it expects "checking" at once. The state returned
  // is the one after the background work has ended.
  State runCheck(Updater& u) {
    State first = u.check();
    EXPECT_EQ(first.Status, "checking");
    u.waitIdle();
    return u.snapshot();
  }
};

HttpResponse okBody(std::string b) { return HttpResponse{200, std::move(b), {}, 0ms}; }

TEST_F(UpdaterTest, DownloadsVerifiesAndStagesAJob) {
  Release rel = release("1.2.0", archive_);
  serve(manifest(rel), {[&] { return okBody(archive_); }});
  auto u = updater();
  // Fields not named keep their defaults, so comparing whole states also proves that no version,
  // count or error code is set.
  EXPECT_EQ(u->snapshot(), (State{.Status = "idle"}));
  State st = runCheck(*u);
  EXPECT_EQ(st, (State{.Status = "ready", .Version = "1.2.0", .Received = rel.Bytes, .Bytes = rel.Bytes}));
  // Pins the key order and shows that the empty error code is left out.
  EXPECT_EQ(toJSON(st).dump(), "{\"status\":\"ready\",\"version\":\"1.2.0\",\"received\":700000,\"bytes\":700000}");

  const std::string dir = u->jobDir();
  ASSERT_EQ(jobsIn(paths_.updatesRoot).size(), 1u);
  EXPECT_EQ(fs::path(dir).parent_path().string(), paths_.updatesRoot);
  EXPECT_TRUE(fs::path(dir).filename().string().starts_with("job-"));
  EXPECT_TRUE(validJobDir(dir, paths_)) << "the job passes the apply step's own check";
  auto job = readJob(dir, paths_);
  ASSERT_TRUE(job) << job.error().message();
  EXPECT_EQ(job->Phase, "ready");
  EXPECT_EQ(job->Current, "1.0.0");
  EXPECT_EQ(job->OwnerUID, 501);
  // No client is known yet; apply() fills this in later.
  EXPECT_EQ(job->ClientPID, 0);
  EXPECT_EQ(job->Target, rel);
  EXPECT_EQ(slurp(dir + "/release.tar.gz"), archive_);
  EXPECT_EQ(slurp(dir + "/broker"), slurp(tmp_ / "prog"));
  struct stat st2;
  ASSERT_EQ(::stat((dir + "/broker").c_str(), &st2), 0);
  // The mask keeps the set-id and sticky bits, so the check also proves they are off.
  EXPECT_EQ(st2.st_mode & 07777, 0755u);
  EXPECT_TRUE(verifyArchive(dir, *job, key_.pub())) << "the stored manifest re-verifies";

  // A check while ready downloads nothing again, even after the gap.
  clock_ += 10min;
  EXPECT_EQ(u->check().Status, "ready");
  EXPECT_EQ(archiveRequests(0), 1u);
}

TEST_F(UpdaterTest, NotNewerIsCurrentAndDownloadsNothing) {
  struct Case {
    std::string served;
    std::string running;
  };
  // Equal, older, and a pair that only a numeric comparison orders correctly: as text "1.9.9"
  // would sort after "1.10.0".
  for (const auto& c : std::vector<Case>{{"1.0.0", "1.0.0"}, {"0.9.9", "1.0.0"}, {"1.9.9", "1.10.0"}}) {
    // Drops the previous case's server so that the new one is at index 0 and its request count
    // starts from zero.
    mirrors_.clear();
    serve(manifest(release(c.served, archive_)), {[&] { return okBody(archive_); }});
    auto u = updater(c.running);
    EXPECT_EQ(runCheck(*u), (State{.Status = "current", .Version = c.running})) << c.served;
    EXPECT_EQ(archiveRequests(0), 0u);
    EXPECT_TRUE(jobsIn(paths_.updatesRoot).empty());
  }
}

TEST_F(UpdaterTest, ManifestOfAnotherKeyNeverDownloads) {
  // The manifest is well-formed and properly signed, just not by the key the updater was given.
  // All three mirrors serve it, so there is no good one to fall back to.
  TestKey stranger;
  serve(manifest(release("2.0.0", archive_), &stranger), {[&] { return okBody(archive_); }, [&] { return okBody(archive_); },
                                                        [&] { return okBody(archive_); }});
  auto u = updater();
  EXPECT_EQ(runCheck(*u), (State{.Status = "error", .Code = "update_failed"}));
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(archiveRequests(i), 0u);
  EXPECT_TRUE(jobsIn(paths_.updatesRoot).empty());
}

// Each bad mirror is abandoned (its partial file gone) and the next one used; a
// release that every mirror serves badly leaves no job at all.
TEST_F(UpdaterTest, ArchiveFaultsMoveToTheNextMirrorOrFailCleanly) {
  struct Case {
    const char* name;
    std::function<HttpResponse(const std::string&)> bad;
  };
  std::vector<Case> cases = {
      {"stalls", [](const std::string& a) { return HttpResponse{200, a, {}, 3000ms}; }},
      {"one byte longer", [](const std::string& a) { return okBody(a + "x"); }},
      {"one byte short", [](const std::string& a) { return okBody(a.substr(1)); }},
      {"wrong digest",
       [](const std::string& a) {
         std::string b = a;
         // Flips one bit and keeps the length, so the size matches and only the digest can reject
         // the body.
         b[b.size() / 2] ^= 1;
         return okBody(b);
       }},
      {"status 500", [](const std::string&) { return HttpResponse{500, "", {}, 0ms}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Release rel = release("1.2.0", archive_);
    mirrors_.clear();
    // First half: the first mirror is bad and the second good, so the update must still become
    // ready.
    serve(manifest(rel), {[&] { return c.bad(archive_); }, [&] { return okBody(archive_); }});
    auto u = updater();
    auto start = SteadyClock::now();
    EXPECT_EQ(runCheck(*u).Status, "ready");
    // The stall lasts 3000 ms, so finishing within 2500 ms proves the download did not sit it out.
    EXPECT_LT(SteadyClock::now() - start, 2500ms) << "the idle watchdog, not the stall, ends a stalled mirror";
    // One request to each: the bad mirror is not tried a second time.
    EXPECT_EQ(archiveRequests(0), 1u);
    EXPECT_EQ(archiveRequests(1), 1u);
    EXPECT_EQ(slurp(u->jobDir() + "/release.tar.gz"), archive_);
    // Removes the finished job, so the second half starts from an empty root and its "no job left"
    // check means something.
    fs::remove_all(paths_.updatesRoot);

    mirrors_.clear();
    // Second half: every mirror has the same fault, so each is tried once and the check ends in an
    // error.
    serve(manifest(rel), {[&] { return c.bad(archive_); }, [&] { return c.bad(archive_); }, [&] { return c.bad(archive_); }});
    auto v = updater();
    EXPECT_EQ(runCheck(*v), (State{.Status = "error", .Code = "update_failed"}));
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(archiveRequests(i), 1u);
    EXPECT_TRUE(jobsIn(paths_.updatesRoot).empty()) << "no partial job or file is left";
    fs::remove_all(paths_.updatesRoot);
  }
}

TEST_F(UpdaterTest, EveryMirrorDownIsAnErrorAndAnotherCheckWaitsItsGap) {
  std::vector<std::unique_ptr<HttpsServer>> down;
  for (int i = 0; i < 3; ++i)
    mirrors_.push_back(std::make_unique<HttpsServer>(ca_, kNames, [](const HttpRequest&) {
      return HttpResponse{503, "", {}, 0ms};
    }));
  auto u = updater();
  EXPECT_EQ(runCheck(*u), (State{.Status = "error", .Code = "update_failed"}));
  // One request per mirror: each was asked for the manifest, and without one no archive request
  // followed.
  for (auto& m : mirrors_) EXPECT_EQ(m->requests().size(), 1u);

  // The gap is 60 s: at 59 s check() only repeats the old error, and one more second, exactly 60,
  // lets a new check start.
  clock_ += 59s;
  EXPECT_EQ(u->check(), (State{.Status = "error", .Code = "update_failed"}));
  u->waitIdle();
  for (auto& m : mirrors_) EXPECT_EQ(m->requests().size(), 1u) << "nothing started within 60 s";

  clock_ += 1s;
  EXPECT_EQ(u->check().Status, "checking");
  u->waitIdle();
  for (auto& m : mirrors_) EXPECT_EQ(m->requests().size(), 2u);
}

TEST_F(UpdaterTest, ApplyStartsTheJobsBrokerAndSnapshotSeesItsFailure) {
  Release rel = release("1.2.0", archive_);
  serve(manifest(rel), {[&] { return okBody(archive_); }});
  auto u = updater();

  // Nothing has been staged yet, so even a valid pid is refused.
  auto early = u->apply(1234);
  ASSERT_FALSE(early);
  EXPECT_EQ(outcome(early.error()), "NotReady: not ready");

  runCheck(*u);
  const std::string dir = u->jobDir();
  // The job is ready now, so only the pid can be the reason for refusal: zero and negative values
  // name no single client process.
  for (int64_t pid : {0, -5}) {
    auto r = u->apply(pid);
    ASSERT_FALSE(r);
    EXPECT_EQ(outcome(r.error()), "NotReady: not ready");
  }
  EXPECT_TRUE(brokers_.empty());

  // Set after staging, so the failure hits only the broker start. The job must stay usable, which
  // the successful Apply below relies on.
  brokerResult_ = fail("fork/exec: no such file");
  ASSERT_FALSE(u->apply(4321));
  EXPECT_EQ(readJob(dir, paths_)->Phase, "ready") << "a broker that never started leaves the job ready";
  EXPECT_EQ(u->snapshot().Status, "ready");

  brokerResult_ = ok();
  // Forgets the failed attempt, so the count below covers only the next start.
  brokers_.clear();
  auto r = u->Apply(4321);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dump(), "{\"job\":\"" + dir + "\"}");
  ASSERT_EQ(brokers_.size(), 1u);
  EXPECT_EQ(brokers_[0].first, dir + "/broker");
  // The broker is the job's own copy of the program, told by its arguments which job to apply.
  EXPECT_EQ(brokers_[0].second, (std::vector<std::string>{"apply-desktop-update", dir}));
  auto job = readJob(dir, paths_);
  EXPECT_EQ(job->Phase, "scheduled");
  EXPECT_EQ(job->ClientPID, 4321);
  EXPECT_EQ(u->snapshot(), (State{.Status = "applying", .Version = "1.2.0"}));
  clock_ += 10min;
  // The clock is well past the gap, so it is the applying state that keeps a new check from
  // starting.
  EXPECT_EQ(u->check().Status, "applying");
  EXPECT_FALSE(u->apply(4321)) << "a second apply while applying";

  // Writes the failure into the job record, as another process would. The updater is not told, so
  // its next snapshot can only learn of it from disk.
  ASSERT_TRUE(setPhase(dir, *job, "failed"));
  EXPECT_EQ(u->snapshot(), (State{.Status = "error", .Code = "update_failed"}));
}

TEST_F(UpdaterTest, AckMarksOnlyAnInstalledJobOfTheRunningVersion) {
  auto u = updater("1.2.0");
  ASSERT_TRUE(PrepareRoot(paths_.updatesRoot, paths_));
  // Builds a job directory by hand, with the phase and target version chosen per case and no
  // download needed.
  auto makeJob = [&](const std::string& name, const std::string& phase, const std::string& target) {
    const std::string dir = paths_.updatesRoot + "/" + name;
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0700);
    Job j{1, "1.0.0", "macos", paths_.appBundle, 501, 77, phase, release(target, archive_)};
    EXPECT_TRUE(writeJSON(dir + "/job.json", toJSON(j)));
    return dir;
  };
  // Each of these two jobs misses one condition: the first is installed but for another version,
  // the second has the right version but is not installed yet.
  const std::string other = makeJob("job-1", "installed", "1.3.0");
  const std::string early = makeJob("job-2", "helper", "1.2.0");
  EXPECT_FALSE(u->Ack("1.1.0")) << "not the running version";
  EXPECT_FALSE(u->Ack("1.2.0")) << "no installed job of that version";
  EXPECT_FALSE(fs::exists(other + "/ack.json"));
  EXPECT_FALSE(fs::exists(early + "/ack.json"));

  // The other two jobs are still present, so Ack has to pick the matching one among three.
  const std::string dir = makeJob("job-3", "installed", "1.2.0");
  EXPECT_TRUE(u->Ack("1.2.0"));
  EXPECT_EQ(slurp(dir + "/ack.json"), "{\"version\":\"1.2.0\"}");
  EXPECT_TRUE(acked(dir, *readJob(dir, paths_)));
}


// The archive arrives in pieces the test releases one by one, so that polling sees
// "downloading" with a growing count.
TEST_F(UpdaterTest, ProgressIsReportedWhileDownloading) {
  // Progress is published per written chunk: pieces of exactly one chunk each.
  archive_.assign(4 * kDownloadChunk, 'z');
  Release rel = release("1.2.0", archive_);
  const std::string env = manifest(rel);
  // Shared by the test and the download thread. They are declared before the updater, so they
  // outlive it and the client that holds references to them.
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;
  // A client without a network: the manifest is delivered at once, the archive in four pieces,
  // each held back until the test allows it.
  struct Pieces : Client {
    std::string env, body;
    std::mutex& mu;
    std::condition_variable& cv;
    int& released;
    Pieces(std::string e, std::string b, std::mutex& m, std::condition_variable& c, int& r)
        : env(std::move(e)), body(std::move(b)), mu(m), cv(c), released(r) {}
    Status get(const Context&, const std::string& url, const BodyFn& fn) override {
      if (url.ends_with("manifest.json")) {
        // An error from the receiver ends the transfer and is passed on.
        if (auto r = fn(env); !r) return fail(r.error());
        return ok();
      }
      for (int i = 0; i < 4; ++i) {
        {
          std::unique_lock lk(mu);
          // Piece i waits until released is at least i + 1, so one increment frees exactly one
          // piece. The wait has no timeout: all four must be released or waitIdle() never returns.
          cv.wait(lk, [&] { return released > i; });
        }
        size_t n = body.size() / 4;
        // The last piece takes whatever remains, so a body not divisible by four would still be
        // sent whole.
        auto r = fn(std::string_view(body).substr(i * n, i == 3 ? std::string::npos : n));
        if (!r) return fail(r.error());
      }
      return ok();
    }
  };
  UpdaterSeams s;
  s.paths = paths_;
  s.key = key_.pub();
  s.selfExe = [this]() -> Result<std::string> { return tmp_ / "prog"; };
  auto u = *Updater::New(
      Options{.Root = paths_.updatesRoot,
              .App = paths_.appBundle,
              .Version = "1.0.0",
              .Platform = "macos",
              .OwnerUID = 501,
              .Fetch = std::make_shared<Pieces>(env, archive_, mu, cv, released)},
      s);
  EXPECT_EQ(u->check().Status, "checking");
  int64_t last = 0;
  for (int i = 0; i < 3; ++i) {
    {
      // Changing the count under the lock keeps a waiter from missing it between testing its
      // condition and going to sleep.
      std::lock_guard g(mu);
      ++released;
    }
    cv.notify_all();
    State st;
    // The download thread publishes its count at its own pace, so this polls for about two seconds
    // before the checks below fail.
    for (int spin = 0; spin < 2000; ++spin) {
      st = u->snapshot();
      if (st.Received > last) break;
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(st.Status, "downloading");
    EXPECT_EQ(st.Version, "1.2.0");
    EXPECT_EQ(st.Bytes, rel.Bytes);
    // One piece more each round: 1, 2, then 3 chunks out of 4.
    EXPECT_EQ(st.Received, static_cast<int64_t>(archive_.size() / 4) * (i + 1));
    last = st.Received;
  }
  {
    // The last piece is released outside the loop, because after it the state may leave
    // "downloading" before a poll sees it.
    std::lock_guard g(mu);
    ++released;
  }
  cv.notify_all();
  u->waitIdle();
  EXPECT_EQ(u->snapshot().Status, "ready");
}

// A disk that fills up mid-download: the file size limit stands in for it (the
// write fails part-way as it would with ENOSPC).
TEST_F(UpdaterTest, FullDiskLeavesNoPartialFileAndNoJob) {
  Release rel = release("1.2.0", archive_);
  serve(manifest(rel), {[&] { return okBody(archive_); }, [&] { return okBody(archive_); }, [&] { return okBody(archive_); }});
  auto u = updater();
  struct rlimit old;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which kills the process by default; when it is ignored the
  // write fails with an error instead.
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Well below the 700000-byte archive, so the write breaks off part-way. Only the soft limit is
  // lowered, which lets the test raise it again.
  small.rlim_cur = 200000;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit covers the whole process, so the result is kept and checked only after the limit and
  // the signal handler are restored.
  State st = runCheck(*u);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(st, (State{.Status = "error", .Code = "update_failed"}));
  EXPECT_TRUE(jobsIn(paths_.updatesRoot).empty());
}

// kill(pid, 0) still reaches a zombie; only a reaped child is gone.
bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The first element is the program path and the rest are its arguments, so args must not be empty.
platform::Child start(std::vector<std::string> args) {
  platform::SpawnOptions o;
  o.path = args.front();
  o.args.assign(args.begin() + 1, args.end());
  o.output = platform::OutputMode::Discard;
  auto c = platform::spawn(o);
  EXPECT_TRUE(c) << c.error().message();
  return std::move(*c);
}

TEST(ChildReaper, ReapsWhatEndsAndLetsWhatRunsOutliveIt) {
  pid_t quick = 0, slow = 0;
  auto stopStart = std::chrono::steady_clock::now();
  // Counts this process's open descriptors. The listing's own descriptor is included in both
  // readings and cancels out.
  auto openFds = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto fdsBefore = openFds();
  {
    ChildReaper reaper;
    platform::Child q = start({"/bin/true"});
    platform::Child s = start({"/bin/sleep", "30"});
    // The pids are read before the handles are moved into the reaper, since the test needs them
    // afterwards.
    quick = q.pid();
    slow = s.pid();
    reaper.adopt(std::move(q));
    reaper.adopt(std::move(s));
    // Polls for up to 5 s, 500 times 10 ms, and stops as soon as the child is reaped.
    for (int i = 0; i < 500 && !gone(quick); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gone(quick)) << "an ended child is reaped while the reaper lives";
    // The reaper is destroyed at the closing brace, so the time measured is that of its
    // destructor. Waiting for the sleeping child would take about 30 s, far over the 5 s allowed.
    stopStart = std::chrono::steady_clock::now();
  }
  // The reaper's end does not wait for the running child.
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 5s);
  EXPECT_FALSE(gone(slow));
  // Letting the child go keeps none of its handle's descriptors.
  EXPECT_EQ(openFds(), fdsBefore);
  ::kill(slow, SIGKILL);
  int st = 0;
  // The test reaps the killed child itself. Getting its pid back also proves that the reaper had
  // left it unreaped.
  EXPECT_EQ(::waitpid(slow, &st, 0), slow);
}

}  // namespace
}  // namespace vesk::desktopupdate
