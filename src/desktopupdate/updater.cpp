/*
 * Finds a newer release, downloads it into a job directory of its own and hands it to a detached
 * broker process. check() starts a background task running download(), which ends with the job in
 * the ready phase; apply() accepts only that state, records the client's pid and starts the
 * broker; Ack() leaves a confirmation in an installed job of the running version. The broker is
 * told nothing but the directory, so job.json carries the rest between the processes. mu_ guards
 * the state, the job path and the busy flag, and is not held while the network is used.
 */
#include "desktopupdate/updater.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/random.h"
#include "common/unique_fd.h"
#include "desktopupdate/apply.h"
#include "desktopupdate/copy_file.h"
#include "desktopupdate/fetch.h"
#include "desktopupdate/job_dir.h"
#include "desktopupdate/job_record.h"
#include "desktopupdate/mirrors.h"
#include "platform/process.h"

namespace vesk::desktopupdate {

namespace {

// Cancels a request when no chunk has arrived for `idle`; kick() restarts the wait.
// A kick is one relaxed store: it runs for every piece of a download.
class IdleWatchdog {
 public:
  IdleWatchdog(Context target, Duration idle) : target_(std::move(target)), idle_(idle) {
    // Sets the first deadline before the thread exists; with the initial 0 the loop would cancel
    // the request at once.
    kick();
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~IdleWatchdog() { stop(); }
  void kick() { deadline_.store((SteadyClock::now() + idle_).time_since_epoch().count(), std::memory_order_relaxed); }
  void stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }

 private:
  void loop(std::stop_token st) {
    // Mutex and condition variable are local because nobody notifies them; they serve a sleep that
    // the stop token can interrupt.
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    while (!st.stop_requested()) {
      TimePoint until{TimePoint::duration(deadline_.load(std::memory_order_relaxed))};
      if (SteadyClock::now() >= until) {
        target_.cancel();
        return;
      }
      // The predicate is constantly false, so the wait ends at the deadline or on stop, not on a
      // kick. With 30 s idle and a kick at 20 s, the thread wakes at 30 s, reads the new deadline
      // of 50 s and sleeps again.
      cv.wait_until(lk, st, until, [] { return false; });
    }
  }

  Context target_;
  Duration idle_;
  std::atomic<TimePoint::rep> deadline_{0};
  std::jthread thread_;
};

// write may take only part of the data, so the loop goes on with the rest until nothing is left.
Status writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "write"));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

// Writes and hashes the archive's chunks on a task of its own while the request's
// thread goes back to the socket: two buffers take turns, one filling as the other
// is written. A write failure is returned by the next hand-over or by finish().
class ChunkWriter {
 public:
  using Consume = std::function<Status(std::string_view chunk, int64_t received)>;
  explicit ChunkWriter(Consume consume) : consume_(std::move(consume)) {
    thread_ = std::jthread([this](std::stop_token st) { loop(st); });
  }
  ~ChunkWriter() { stop(); }
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  // Takes `buf`'s bytes (everything received so far ends with them) and gives back
  // an empty buffer once the previous chunk is written.
  Status hand(std::string& buf, int64_t received) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_ || err_; });
    // After a failure the thread has ended; a chunk handed over now would never be taken, so the
    // error is returned instead.
    if (err_) return fail(*err_);
    // Swapping avoids a copy and gives the caller the buffer written before. In the first round
    // that is a fresh string without capacity, which is why fetchArchive reserves again.
    std::swap(buf, work_);
    buf.clear();
    received_ = received;
    full_ = true;
    cv_.notify_all();
    return ok();
  }
  // Waits until every chunk handed over is written.
  Status finish() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !full_ || err_; });
    if (err_) return fail(*err_);
    return ok();
  }
  // Ends the task after the chunk in hand (if any).
  void stop() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    thread_.join();
  }

 private:
  void loop(std::stop_token st) {
    std::unique_lock lk(mu_);
    while (true) {
      // On a stop request the wait returns whether a chunk is in hand: if so it is still written,
      // and the next round ends the loop.
      cv_.wait(lk, st, [&] { return full_; });
      if (!full_) return;  // stopped
      const int64_t received = received_;
      lk.unlock();
      // The receiving side touches work_ only once full_ is cleared.
      Status r = consume_(work_, received);
      lk.lock();
      // The error is stored under the same lock that clears full_, so a waiting hand() or finish()
      // cannot see the chunk as done without seeing its failure.
      if (!r) {
        err_ = r.error();
      }
      full_ = false;
      cv_.notify_all();
      if (err_) return;
    }
  }

  Consume consume_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::string work_;
  int64_t received_ = 0;
  // Set from the hand-over until consume_ has returned; it decides which thread may touch work_.
  bool full_ = false;
  std::optional<Error> err_;
  std::jthread thread_;
};

// mkdir itself detects a name already taken, and another random number is then tried, up to 16
// times; other errors end the search at once. Ack() finds job directories by the "job-" prefix.
Result<std::string> newJobDir(const std::string& root) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    uint64_t n = 0;
    if (auto r = randBytes(&n, sizeof n); !r) return fail(r.error());
    std::string dir = root + "/job-" + std::to_string(n);
    if (::mkdir(dir.c_str(), 0700) == 0) return dir;
    if (errno != EEXIST) return fail(Error::fromErrno(errno, "mkdir " + dir));
  }
  return fail("cannot create job directory");
}

}  // namespace

Status writeUpdateJSON(const std::string& path, const nlohmann::json& value) { return writeJSON(path, value); }

Result<std::string> executablePath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0 || buf[0] != '/') return fail("cannot find executable path");
  return std::string(buf, static_cast<size_t>(n));
}

void ChildReaper::adopt(platform::Child child) {
  // The closure shares ownership of the child, which thus lives as long as its watch.
  auto c = std::make_shared<platform::Child>(std::move(child));
  watches_.go([c](const Context& ctx) { watch(*c, ctx); });
}

void ChildReaper::watch(platform::Child& c, const Context& ctx) {
  // The group's end wakes the wait at once: the service's stop must not wait.
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto onStop = ctx.onDone([&wake] {
    uint64_t one = 1;
    if (wake) (void)!::write(wake.get(), &one, sizeof one);
  });
  pollfd fds[2] = {{c.exitFd(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
  while (!ctx.done()) {
    // If no eventfd could be made, only the child is polled, and a timeout of 200 ms lets the loop
    // notice the stop by itself.
    int n = ::poll(fds, wake ? 2 : 1, wake ? -1 : 200);
    if (n > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      c.reap();
      return;
    }
    if (n < 0 && errno != EINTR) break;
  }
  // Still running as we stop: it has to outlive us, so its handle (whose
  // destructor would stop it) lets it go; whoever inherits it reaps it.
  if (!c.tryReap()) c.release();
}

Status startDetached(const std::string& path, const std::vector<std::string>& args, ChildReaper& reaper) {
  platform::SpawnOptions opt;
  opt.path = path;
  opt.args = args;
  opt.env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=/var/empty"};
  // A session of its own detaches the broker from this service's session and process group, so
  // that it can go on when the service ends.
  opt.newSession = true;
  opt.output = platform::OutputMode::Discard;
  auto child = platform::spawn(opt);
  if (!child) return fail(child.error());
  // The apply step stops this service; the reaper keeps it from lingering as a
  // zombie should it finish first (a refused job ends at once).
  reaper.adopt(std::move(*child));
  return ok();
}

// Fills in the parts the caller left empty, so tests can replace single ones. A key given in the
// seams takes precedence; otherwise a built-in key that cannot be decoded makes the creation fail.
Result<std::shared_ptr<Updater>> Updater::New(Options o, UpdaterSeams s) {
  if (!o.Fetch) o.Fetch = std::shared_ptr<Client>(newCurlClient());
  Bytes key = s.key;
  if (key.empty()) {
    auto k = decodeKey();
    if (!k) return fail(k.error());
    key = *k;
  }
  if (!s.now) s.now = [] { return SteadyClock::now(); };
  if (!s.selfExe) s.selfExe = executablePath;
  // Copied because s is moved into the Updater below, while the lambdas keep using the paths.
  const platform::Paths paths = s.paths;
  if (!s.prepare) s.prepare = [paths](const std::string& root) { return PrepareRoot(root, paths); };
  if (!s.protect) s.protect = ProtectJob;
  if (!s.recover) s.recover = [paths](const std::string& root) { return RecoverRoot(defaultSystemEnv(paths), root); };
  return std::shared_ptr<Updater>(new Updater(std::move(o), std::move(s), std::move(key)));
}

Updater::Updater(Options o, UpdaterSeams s, Bytes key) : o_(std::move(o)), s_(std::move(s)), key_(std::move(key)) {
  // Set here and not in New because the default needs this object's reaper_.
  if (!s_.startBroker) {
    s_.startBroker = [this](const std::string& path, const std::vector<std::string>& args) {
      return startDetached(path, args, reaper_);
    };
  }
}

Updater::~Updater() {
  // The task uses this object's members, so it is cancelled and joined before they are destroyed.
  life_.ctx().cancel();
  if (task_.joinable()) task_.join();
}

void Updater::setState(State s) {
  std::lock_guard g(mu_);
  state_ = std::move(s);
}

State Updater::snapshot() {
  std::lock_guard g(mu_);
  // The broker is a separate process, so its failure is learnt from the phase in the job record.
  // An unreadable record leaves the state at "applying".
  if (state_.Status == "applying" && !job_.empty()) {
    auto j = readJob(job_, s_.paths);
    if (j && j->Phase == phase::kFailed) state_ = State{.Status = "error", .Code = "update_failed"};
  }
  return state_;
}

State Updater::check() {
  std::lock_guard g(mu_);
  const TimePoint now = s_.now();
  // A check already running, an update ready or being applied, or a check started less than
  // checkGap ago: the caller just gets the present state. The gap counts from the start of a
  // check, so failed ones count as well.
  if (busy_ || state_.Status == "ready" || state_.Status == "applying" ||
      (lastCheck_ && now - *lastCheck_ < s_.checkGap)) {
    return state_;
  }
  // Joining the old task further down while holding mu_ cannot deadlock: busy_ was found false
  // under mu_, so that task has already left its last locked block.
  busy_ = true;
  lastCheck_ = now;
  state_ = State{.Status = "checking"};
  // The previous task has cleared busy_ as its last act, so this join is short.
  if (task_.joinable()) task_.join();
  Context ctx = life_.ctx();
  task_ = std::jthread([this, ctx] {
    Status r = download(ctx);
    std::lock_guard g2(mu_);
    busy_ = false;
    // On success download() has set "current" or "ready" itself; all its failures are reported
    // under one code.
    if (!r) state_ = State{.Status = "error", .Code = "update_failed"};
    idleCv_.notify_all();
  });
  // Still "checking": the new task cannot change the state before mu_ is released here.
  return state_;
}

void Updater::waitIdle() {
  std::unique_lock lk(mu_);
  idleCv_.wait(lk, [&] { return !busy_; });
}

std::string Updater::jobDir() {
  std::lock_guard g(mu_);
  return job_;
}

Status Updater::download(const Context& parent) {
  if (auto r = s_.prepare(o_.Root); !r) return r;
  Context ctx = parent.withTimeout(s_.overall);
  struct CancelAtEnd {
    Context c;
    ~CancelAtEnd() { c.cancel(); }
  } cancelAtEnd{ctx};

  auto fetched = fetchManifest(ctx, *o_.Fetch, key_, o_.Platform, s_.manifestMirror);
  if (!fetched) return fail(fetched.error());
  const Release& rel = fetched->release;
  // Decided before recovery and before a job directory is made, so an installation that is up to
  // date goes no further.
  if (!Newer(rel.Version, o_.Version)) {
    setState(State{.Status = "current", .Version = o_.Version});
    return ok();
  }
  if (auto r = s_.recover(o_.Root); !r) return r;

  auto dir = newJobDir(o_.Root);
  if (!dir) return fail(dir.error());
  bool keep = false;
  // Holds references, so it sees the value keep has on leaving. An early return removes the
  // directory with everything downloaded so far.
  struct RemoveUnlessKept {
    const std::string& dir;
    const bool& keep;
    ~RemoveUnlessKept() {
      if (keep) return;
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } removeUnlessKept{*dir, keep};

  if (auto r = s_.protect(*dir); !r) return r;
  // The envelope is JSON already; stored as a value it is re-encoded compactly.
  nlohmann::json env = nlohmann::json::parse(fetched->envelope, nullptr, false);
  if (env.is_discarded()) return fail("invalid envelope", ErrKind::Integrity);
  if (auto r = writeUpdateJSON(*dir + "/manifest.json", env); !r) return r;
  Job job;
  job.Schema = 1;
  job.Current = o_.Version;
  job.Platform = o_.Platform;
  job.App = o_.App;
  job.OwnerUID = o_.OwnerUID;
  // Stays 0 until apply() records the real client.
  job.ClientPID = 0;
  job.Phase = phase::kDownload;
  job.Target = rel;
  if (auto r = writeJSON(*dir + "/job.json", toJSON(job)); !r) return r;
  if (auto r = fetchArchive(ctx, rel, *dir + "/release.tar.gz"); !r) return r;
  auto self = s_.selfExe();
  if (!self) return fail(self.error());
  // The broker runs from the job directory and so does not depend on the installed executable
  // staying where it is.
  if (auto r = copyFile(*self, *dir + "/broker", 0755); !r) return r;
  // Written last: a job in the ready phase has its manifest, archive and broker in place.
  if (auto r = setPhase(*dir, job, phase::kReady); !r) return r;

  // Path and state change under one lock, so apply() cannot see "ready" without a directory.
  std::lock_guard g(mu_);
  job_ = *dir;
  keep = true;
  state_ = State{.Status = "ready", .Version = rel.Version, .Received = rel.Bytes, .Bytes = rel.Bytes};
  return ok();
}

// Tries the mirrors in order, each with a fresh file, digest, time limit and watchdog. A mirror's
// failure moves on to the next; failing to create the destination ends the download at once, since
// another mirror would not cure it.
Status Updater::fetchArchive(const Context& ctx, const Release& r, const std::string& dest) {
  std::optional<Error> last;
  for (const auto& url : updateMirrors(r.URL)) {
    Context mirrorCtx = ctx.withTimeout(s_.archiveMirror);
    IdleWatchdog watchdog(mirrorCtx, s_.idle);
    UniqueFd file;
    std::optional<Error> openErr;
    int64_t received = 0;
    Sha256 digest;
    auto create = [&]() -> Status {
      file.reset(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!file) openErr = Error::fromErrno(errno, "create " + dest);
      return openErr ? fail(*openErr) : ok();
    };
    // Runs on the writer's thread and uses file and digest by reference. The writer is declared
    // after both, so it is stopped before they go on an early exit too.
    ChunkWriter writer([&](std::string_view chunk, int64_t upTo) -> Status {
      if (auto w = writeAll(file.get(), chunk); !w) return w;
      digest.update(chunk);
      setState(State{.Status = "downloading", .Version = r.Version, .Received = upTo, .Bytes = r.Bytes});
      return ok();
    });
    // Pieces arrive as the TLS layer decrypts them (16 KiB); they are gathered into
    // chunks of kDownloadChunk, each written, hashed and reported as one.
    std::string pending;
    pending.reserve(static_cast<size_t>(kDownloadChunk));
    auto got = o_.Fetch->get(mirrorCtx, url, [&](std::string_view piece) -> Result<bool> {
      watchdog.kick();
      if (!file) {
        if (auto c = create(); !c) return fail(c.error());
      }
      while (!piece.empty()) {
        // Were a chunk 100 bytes with 90 pending, a piece of 30 would add 10, hand over the full
        // 100 and start the next chunk with 20.
        size_t room = static_cast<size_t>(kDownloadChunk) - pending.size();
        std::string_view part = piece.substr(0, room);
        piece.remove_prefix(part.size());
        received += static_cast<int64_t>(part.size());
        // Tested before the part is stored, so a body that does not end cannot fill the disk
        // beyond the announced size.
        if (received > r.Bytes) return fail("archive larger than announced", ErrKind::Integrity);
        pending.append(part);
        if (pending.size() == static_cast<size_t>(kDownloadChunk)) {
          if (auto h = writer.hand(pending, received); !h) return fail(h.error());
          pending.reserve(static_cast<size_t>(kDownloadChunk));
        }
      }
      return true;
    });
    // A body that never started still owes us the destination it would have made.
    if (got && !file && !openErr) (void)create();
    // Hands over the last chunk, which is usually shorter than kDownloadChunk.
    if (got && file && !pending.empty()) {
      if (auto h = writer.hand(pending, received); !h) got = fail(h.error());
    }
    if (got && file) {
      if (auto f = writer.finish(); !f) got = fail(f.error());
    }
    // The writer must have ended before the file is closed and the digest is read, also when the
    // request failed with a chunk still in hand.
    writer.stop();
    watchdog.stop();
    mirrorCtx.cancel();
    if (openErr) {
      ::unlink(dest.c_str());
      return fail(*openErr);
    }
    bool good = got.has_value();
    // Keeps the latest request or write error for the final message; a wrong size or digest
    // records none.
    if (!got) last = got.error();
    if (file) {
      // A failing fsync or close spoils the mirror's result, because the job is marked ready on
      // the strength of this file.
      if (::fsync(file.get()) != 0) good = false;
      if (::close(file.release()) != 0) good = false;
    }
    if (good && received == r.Bytes && digest.hexDigest() == r.SHA256) return ok();
    ::unlink(dest.c_str());
    // Tests the overall context: its end stops the search, whereas a mirror's own timeout or the
    // watchdog ends just that mirror.
    if (ctx.done()) break;
  }
  const std::string text = "no verified update archive";
  if (last) return fail(last->wrap(text + ": " + last->message()));
  return fail(text);
}

Result<ApplyResult> Updater::apply(int64_t clientPID) {
  std::lock_guard g(mu_);
  if (state_.Status != "ready" || job_.empty() || clientPID <= 0) return fail("not ready", ErrKind::NotReady);
  auto job = readJob(job_, s_.paths);
  if (!job) return fail(job.error());
  job->ClientPID = clientPID;
  // Recorded before the broker starts, because the broker receives only the directory. If the
  // start fails, the phase goes back to ready and state_ is unchanged, so apply() can be called
  // again.
  if (auto r = setPhase(job_, *job, phase::kScheduled); !r) return fail(r.error());
  const std::string broker = job_ + "/broker";
  if (auto r = s_.startBroker(broker, {kBrokerCommand, job_}); !r) {
    (void)setPhase(job_, *job, phase::kReady);
    return fail(r.error());
  }
  state_ = State{.Status = "applying", .Version = job->Target.Version};
  ApplyResult res;
  res.Job = job_;
  // On other platforms Waiter stays empty and toJSON leaves it out.
  if (o_.Platform == "windows") res.Waiter = broker;
  return res;
}

Result<nlohmann::ordered_json> Updater::Apply(int64_t clientPID) {
  auto r = apply(clientPID);
  if (!r) return fail(r.error());
  return toJSON(*r);
}

bool Updater::Ack(const std::string& appVersion) {
  // A client of another version than this service confirms nothing.
  if (appVersion != o_.Version) return false;
  std::error_code ec;
  std::filesystem::directory_iterator it(o_.Root, ec);
  if (ec) return false;
  for (const auto& e : it) {
    const std::string name = e.path().filename().string();
    // Plain files, links and directories with other names are passed over.
    if (!name.starts_with("job-") || !e.is_directory(ec) || e.is_symlink(ec)) continue;
    const std::string dir = e.path().string();
    auto job = readJob(dir, s_.paths);
    // An unreadable record is skipped like a job in another phase or for another version; the
    // first match receives the confirmation and ends the search.
    if (!job || job->Phase != phase::kInstalled || job->Target.Version != appVersion) continue;
    return writeJSON(dir + "/ack.json", nlohmann::json{{"version", appVersion}}).has_value();
  }
  return false;
}

}  // namespace vesk::desktopupdate
