/*
 * Decides whether a job directory may still be installed, trusting neither the job record nor the
 * archive by itself. The stored envelope is verified again with the key, its release must equal
 * the job's target, and the archive is then hashed and measured against that release.
 */
#include "desktopupdate/staged.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/unique_fd.h"
#include "desktopupdate/crypto.h"
#include "desktopupdate/manifest.h"
#include "desktopupdate/protected.h"

namespace vesk::desktopupdate {

// Uses the built-in key; if it cannot be decoded, nothing is checked and that error is returned.
Status verifyArchive(const std::string& dir, const Job& job) {
  auto key = decodeKey();
  if (!key) return fail(key.error());
  return verifyArchive(dir, job, *key);
}

Status verifyArchive(const std::string& dir, const Job& job, std::span<const uint8_t> key) {
  // The extra byte keeps an oversized envelope from being cut down to an allowed length.
  auto envelope = readProtected(dir + "/manifest.json", kMaxEnvelope + 1);
  if (!envelope) return fail(envelope.error());
  auto release = Verify(*envelope, key, job.Platform);
  if (!release || *release != job.Target || !Newer(release->Version, job.Current)) {
    return fail("release no longer valid", ErrKind::Integrity);
  }

  const std::string archive = dir + "/release.tar.gz";
  if (auto p = Protected(archive, false); !p) return p;
  UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Error::fromErrno(errno, "open " + archive));
  // One byte past the announced size is enough to tell a longer file.
  const uint64_t limit = static_cast<uint64_t>(release->Bytes) + 1;
  uint64_t total = 0;
  Sha256 digest;
  std::string buf(1 << 18, '\0');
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
  // For 1000 announced bytes the limit is 1001: a file of 5000 stops at 1001, one of 900 ends at
  // 900, and both fail on size whatever their digest.
  if (total != static_cast<uint64_t>(release->Bytes) || digest.hexDigest() != release->SHA256) {
    return fail("archive integrity failed", ErrKind::Integrity);
  }
  return ok();
}

}  // namespace vesk::desktopupdate
