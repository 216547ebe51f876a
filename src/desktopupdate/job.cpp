/*
 * Guards the on-disk state of an update job and decides whether its files may be used. Paths must
 * pass Protected, which demands root ownership and no write access for others, before records or
 * archives are read. LockJob keeps a second holder out of a job directory, while readJob, setPhase
 * and acked handle its JSON records. verifyArchive does not rely on the stored target alone: it
 * checks the signed manifest again, matches it to the job, and only then measures and hashes the
 * archive.
 */
#include "desktopupdate/job.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/atomic_file.h"
#include "desktopupdate/crypto.h"
#include "desktopupdate/json_fields.h"

namespace vesk::desktopupdate {

namespace {

constexpr size_t kMaxRecord = 1 << 20;

// Sole owner of a descriptor, closed on scope exit. release hands it over and leaves -1, which the
// destructor skips.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Returns at most max bytes and gives no sign that more followed. Callers therefore pass their
// limit plus one and treat a result over the limit as too large. O_NOFOLLOW refuses a symlink as
// the last path component.
Result<std::string> readLimited(const std::string& path, size_t max) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno(errno, "open " + path));
  std::string out;
  char buf[65536];
  while (out.size() < max) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, max - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + path));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A protected record read whole; anything past kMaxRecord cannot be a record.
Result<std::string> readRecord(const std::string& path) {
  if (auto p = Protected(path, false); !p) return fail(p.error());
  return readLimited(path, kMaxRecord + 1);
}

}  // namespace

Status Protected(const std::string& path, bool dir) {
  struct stat st;
  // lstat describes a symlink itself, where stat would describe its target and hide the link.
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno(errno, "lstat " + path));
  // Mode 0755 owned by root passes; 0775 fails on the group write bit.
  bool good = st.st_uid == 0 && !S_ISLNK(st.st_mode) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  if (dir) {
    good = good && S_ISDIR(st.st_mode);
  } else {
    // A link count above 1 means the same file is also reachable under another name, so it is
    // refused.
    good = good && S_ISREG(st.st_mode) && st.st_nlink == 1;
  }
  if (!good) return fail("unprotected update path");
  return ok();
}

Status PrepareRoot(const std::string& root, const platform::Paths& paths) {
  if (root != paths.updatesRoot || ::geteuid() != 0) return fail("invalid root");
  // The parents come first: whoever can write to one of them could replace the directory created
  // below.
  for (const auto* d : {&paths.library, &paths.appSupport, &paths.supportDir}) {
    if (auto p = Protected(*d, true); !p) return p;
  }
  // An existing entry is accepted here only provisionally; the final Protected call refuses it if
  // it is a symlink, a plain file or loosely owned.
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(Error::fromErrno(errno, "mkdir " + root));
  }
  return Protected(root, true);
}

Status ProtectJob(const std::string& dir) { return Protected(dir, true); }

Status validJobDir(const std::string& dir, const platform::Paths& paths) {
  const std::string prefix = paths.updatesRoot + "/";
  if (!dir.starts_with(prefix)) return fail("unexpected job directory");
  std::string_view name = std::string_view(dir).substr(prefix.size());
  // Only a direct child qualifies: "job-1" passes, "job-1/x" and "other" do not.
  if (!name.starts_with("job-") || name.find('/') != std::string_view::npos) {
    return fail("unexpected job directory");
  }
  if (auto p = Protected(paths.updatesRoot, true); !p) return p;
  return Protected(dir, true);
}

JobLock& JobLock::operator=(JobLock&& o) noexcept {
  if (this != &o) {
    // Any lock already held is dropped before taking over the other one. The source is left at -1,
    // so each descriptor is unlocked and closed once.
    unlock();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void JobLock::unlock() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

Result<JobLock> LockJob(const std::string& dir) {
  const std::string path = dir + "/apply.lock";
  Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return fail(Error::fromErrno(errno, "open " + path));
  // LOCK_NB fails at once when another holder has the lock, instead of waiting for it.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return fail(Error::fromErrno(errno, "lock " + path));
  // The lock lives as long as the open descriptor, so ownership must move out of fd before its
  // destructor would close it.
  return JobLock(fd.release());
}

Result<Job> readJob(const std::string& dir, const platform::Paths& paths) {
  auto data = readRecord(dir + "/job.json");
  if (!data) return fail(data.error());
  // readRecord stops one byte past the limit, so an oversized record shows up here and is not
  // parsed in cut form.
  if (data->size() > kMaxRecord) return fail("invalid job");
  auto job = jobFromJSON(*data);
  // The app path must equal this machine's configured bundle, so a record cannot direct the update
  // at another location.
  if (!job || job->Schema != 1 || !validVersion(job->Current) || job->Platform != "macos" ||
      job->App != paths.appBundle || job->OwnerUID < 0) {
    return fail("invalid job");
  }
  return *job;
}

Status setPhase(const std::string& dir, Job& job, const std::string& phase) {
  // job changes in memory first and is then written whole, so it holds the new phase whatever the
  // write returns.
  job.Phase = phase;
  return writeJSON(dir + "/job.json", toJSON(job));
}

// A missing, unprotected, oversized or malformed record simply counts as no acknowledgement.
bool acked(const std::string& dir, const Job& job) {
  auto data = readRecord(dir + "/ack.json");
  if (!data || data->size() > kMaxRecord) return false;
  // With exceptions switched off, bad JSON comes back as a discarded value.
  nlohmann::json doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return false;
  std::string version;
  if (!jsonfield::text(doc, "version", version)) return false;
  return !version.empty() && version == job.Target.Version;
}

Status verifyArchive(const std::string& dir, const Job& job) {
  auto key = decodeKey();
  if (!key) return fail(key.error());
  return verifyArchive(dir, job, *key);
}

// The order matters: the size and hash used for the archive come from the manifest whose signature
// has just been checked against key.
Status verifyArchive(const std::string& dir, const Job& job, std::span<const uint8_t> key) {
  const std::string manifest = dir + "/manifest.json";
  if (auto p = Protected(manifest, false); !p) return p;
  auto envelope = readLimited(manifest, kMaxEnvelope + 1);
  if (!envelope) return fail(envelope.error());
  auto release = Verify(*envelope, key, job.Platform);
  // The signed release must still equal the job's target and be newer than the current version, so
  // a validly signed older release is refused too.
  if (!release || *release != job.Target || !Newer(release->Version, job.Current)) {
    return fail("release no longer valid");
  }

  const std::string archive = dir + "/release.tar.gz";
  if (auto p = Protected(archive, false); !p) return p;
  Fd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(Error::fromErrno(errno, "open " + archive));
  // One byte past the announced size is enough to tell a longer file.
  const uint64_t limit = static_cast<uint64_t>(release->Bytes) + 1;
  uint64_t total = 0;
  Sha256 digest;
  std::string buf(1 << 18, '\0');
  // With 1000 announced bytes the limit is 1001: a 5000-byte file stops at 1001 and fails the size
  // test, and a 900-byte one ends early and fails as well.
  while (total < limit) {
    ssize_t n = ::read(fd.get(), buf.data(), std::min<uint64_t>(buf.size(), limit - total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::fromErrno(errno, "read " + archive));
    }
    if (n == 0) break;
    digest.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  // hexDigest yields lower-case digits and the comparison is exact, so an upper-case hash in the
  // manifest would not match. It finalises the digest and so runs once, after the loop.
  if (total != static_cast<uint64_t>(release->Bytes) || digest.hexDigest() != release->SHA256) {
    return fail("archive integrity failed");
  }
  return ok();
}

Status copyFile(const std::string& src, const std::string& dst, mode_t perm) {
  if ((perm & (S_IWGRP | S_IWOTH)) != 0 || (perm & ~static_cast<mode_t>(0777)) != 0) {
    return fail("unsafe copy permissions");
  }
  Fd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) return fail(Error::fromErrno(errno, "open " + src));
  // O_EXCL leaves an existing destination untouched; cleanup applies only to a file created here.
  Fd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm));
  if (out.get() < 0) return fail(Error::fromErrno(errno, "create " + dst));
  // Callers build the error from errno before this runs, so the close and unlink cannot disturb
  // it.
  auto abandon = [&](Error e) {
    ::close(out.release());
    ::unlink(dst.c_str());
    return fail(std::move(e));
  };
  std::string buf(1 << 18, '\0');
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon(Error::fromErrno(errno, "read " + src));
    }
    if (n == 0) break;
    size_t off = 0;
    // A short write leaves a remainder, which the next round sends from off.
    while (off < static_cast<size_t>(n)) {
      ssize_t w = ::write(out.get(), buf.data() + off, static_cast<size_t>(n) - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return abandon(Error::fromErrno(errno, "write " + dst));
      }
      off += static_cast<size_t>(w);
    }
  }
  // The creation mode went through the umask; the copy's mode is part of the contract.
  if (::fchmod(out.get(), perm) != 0) return abandon(Error::fromErrno(errno, "chmod " + dst));
  // Forces the data to disk before success is reported.
  if (::fsync(out.get()) != 0) return abandon(Error::fromErrno(errno, "sync " + dst));
  if (::close(out.release()) != 0) {
    // Kept before unlink, which may set errno itself.
    int e = errno;
    ::unlink(dst.c_str());
    return fail(Error::fromErrno(e, "close " + dst));
  }
  return ok();
}

}  // namespace vesk::desktopupdate
