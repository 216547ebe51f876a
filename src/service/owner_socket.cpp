/*
 * Opens the listening Unix socket of one owner and decides which connected processes may use it.
 * listenOwnerIPC checks the directories, takes the lock, clears a dead socket file, binds, and
 * hands both descriptors to an ownerListener that keeps them until Close. The lock is taken before
 * the socket file is touched, so two services starting together cannot remove each other's socket.
 * authorizeUID makes the per-connection check out of peerUID.
 */
#include "service/owner_socket.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/format.h"
#include "platform/peercred.h"
#include "platform/unix_dial.h"
#include "service/protected_path.h"

namespace vesk::service {

namespace {

// The terminating null is copied too, so a path must be shorter than sun_path: with the 108 bytes
// Linux gives it, 107 characters fit and 108 are refused instead of cut short.
Result<sockaddr_un> unixAddr(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return fail(Error::fromErrno(ENAMETOOLONG, "socket " + path));
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  return a;
}

}  // namespace

std::string socketForUID(const platform::Paths& paths, uint32_t uid) { return paths.socketPath(uid); }

// call_once lets an explicit Close and the destructor both run this without closing a descriptor
// number twice, which by then could belong to another file.
Status ownerListener::Close() {
  std::call_once(once_, [this] {
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      if (::close(fd_) != 0) err_ = fail(Error::fromErrno(errno, "close"));
      ::unlink(path_.c_str());
      fd_ = -1;
    }
    // The lock goes last, after the socket file is removed. Released earlier, it would let a new
    // service bind the same path and then lose its socket file to the unlink above. The lock file
    // itself stays on disk.
    if (lock_ >= 0) {
      ::flock(lock_, LOCK_UN);
      ::close(lock_);
      lock_ = -1;
    }
  });
  return err_;
}

// Write permission for the group is accepted here, for others it is not: mode 0775 passes, 0777 is
// refused.
Status validateSystemRunInfo(const struct stat& st) {
  if (st.st_uid != 0 || st.st_gid != 1 || !S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (st.st_mode & 002))
    return fail("неожиданные права системного runtime-каталога");
  return ok();
}

// A directory others can write to is refused, not repaired; only then is a differing mode set to
// 0755. So 0700, as mkdir leaves it under a umask of 077, is corrected, while 0775 fails. Using
// the descriptor makes the change hit the directory that was checked.
Status restoreSocketDirectoryMode(const struct stat& st, int dirfd) {
  if (st.st_uid != 0 || !S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode) || (st.st_mode & 022))
    return fail("небезопасный каталог IPC службы");
  if ((st.st_mode & 07777) != 0755 && ::fchmod(dirfd, 0755) != 0)
    return fail(Error::fromErrno(errno, "chmod socket directory"));
  return ok();
}

Status prepareSocketDirectory(const platform::Paths& paths) {
  const std::string& dir = paths.privateSocketDir;
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return fail(Error::fromErrno(errno, "mkdir " + dir));
  // The directory may have existed before, so nothing is assumed about it. O_NOFOLLOW refuses a
  // link in its place, and the checks below use this descriptor, not the path.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(Error::fromErrno(errno, "open " + dir));
  struct stat st {};
  Status result = ok();
  // Each step runs only if the one before succeeded, and every outcome reaches the single close.
  // The second fstat is needed because st still holds the mode from before a possible fchmod.
  if (::fstat(fd, &st) != 0) result = fail(Error::fromErrno(errno, "stat " + dir));
  else if (auto r = restoreSocketDirectoryMode(st, fd); !r) result = r;
  else if (::fstat(fd, &st) != 0) result = fail(Error::fromErrno(errno, "stat " + dir));
  else result = validateProtectedInfo(st, true);
  ::close(fd);
  return result;
}

Result<std::shared_ptr<ownerListener>> listenOwnerIPC(const platform::Paths& paths, uint32_t ownerUID,
                                                      uint32_t ownerGID) {
  if (ownerUID == 0) return fail("root не может быть владельцем клиентского сокета");
  for (const std::string& p : {paths.privateDir, paths.privateVar})
    if (auto r = protectedPath(p, true); !r) return fail(r.error());
  struct stat st {};
  if (::lstat(paths.privateVarRun.c_str(), &st) != 0)
    return fail(Error::fromErrno(errno, "lstat " + paths.privateVarRun));
  if (auto r = validateSystemRunInfo(st); !r) return fail(r.error());
  {
    // varRun may lead through links, but it must end exactly at privateVarRun, the directory
    // checked just above.
    char resolved[PATH_MAX];
    if (!::realpath(paths.varRun.c_str(), resolved) || paths.privateVarRun != resolved)
      return fail("неожиданный системный runtime-каталог");
  }
  if (auto r = prepareSocketDirectory(paths); !r) return fail(r.error());

  const std::string sock = socketForUID(paths, ownerUID);
  const std::string lockPath = sock + ".lock";
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return fail(Error::fromErrno(errno, "open " + lockPath));
  // For failures while only the lock is held. The Error argument is built before the close, so
  // errno is still the one of the failed call.
  auto failLocked = [&](Error e) {
    ::close(lockFd);
    return fail(std::move(e));
  };
  if (::fstat(lockFd, &st) != 0) return failLocked(Error::fromErrno(errno, "stat " + lockPath));
  if (auto r = validateProtectedInfo(st, false); !r) return failLocked(r.error());
  if ((st.st_mode & 07777) != 0600) return failLocked(Error("неверные права lock-файла"));
  // The kernel drops the lock when its last descriptor closes, so a killed service does not block
  // the next one. O_CLOEXEC keeps programs started later from holding it on.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return failLocked(Error("служба этого пользователя уже запущена"));
    return failLocked(Error::fromErrno(errno, "flock " + lockPath));
  }

  if (::lstat(sock.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ownerUID) return failLocked(Error("неожиданный файл вместо сокета"));
    // A trial connection: success means a live service owns the socket.
    auto trial = platform::dialUnix(Context(), sock, std::chrono::milliseconds(200));
    if (trial) return failLocked(Error("сокет уже обслуживается"));
    // A refused connection means the file is there but nobody listens. Other errors, such as a
    // timeout, do not prove that, so the file is kept and the start fails.
    if (trial.error().hasErrno(ECONNREFUSED)) {
      if (::unlink(sock.c_str()) != 0) return failLocked(Error::fromErrno(errno, "remove " + sock));
    } else {
      return failLocked(Error("старый сокет нельзя безопасно удалить"));
    }
  } else if (errno != ENOENT) {
    return failLocked(Error::fromErrno(errno, "lstat " + sock));
  }

  auto addr = unixAddr(sock);
  if (!addr) return failLocked(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failLocked(Error::fromErrno(errno, "socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 128) != 0) {
    int e = errno;
    ::close(fd);
    return failLocked(Error::fromErrno(e, "listen unix " + sock));
  }
  // From here the listener owns both descriptors. Later failures must go through Close, which also
  // removes the socket file; failLocked would close the lock a second time.
  auto listener = std::make_shared<ownerListener>(fd, lockFd, sock);
  int r;
  do r = ::chown(sock.c_str(), ownerUID, ownerGID);
  while (r != 0 && errno == EINTR);
  if (r != 0) {
    Error e = Error::fromErrno(errno, "chown " + sock);
    listener->Close();
    return fail(e);
  }
  if (::chmod(sock.c_str(), 0600) != 0) {
    Error e = Error::fromErrno(errno, "chmod " + sock);
    listener->Close();
    return fail(e);
  }
  return listener;
}

Result<uint32_t> peerUID(int fd) {
  auto cred = platform::peerCredentials(fd);
  if (!cred) {
    if (cred.error().is(platform::kNotLocalSocket)) return fail("разрешён только локальный Unix-сокет");
    if (cred.error().is(platform::kBadCredentials)) return fail("неверные credentials локального процесса");
    return fail(cred.error());
  }
  return static_cast<uint32_t>(cred->uid);
}

// With an owner of 0 every client is refused, even one running as root.
ipc::Authorizer authorizeUID(uint32_t ownerUID) {
  return [ownerUID](int fd) -> Status {
    auto uid = peerUID(fd);
    if (!uid) return fail(uid.error());
    if (ownerUID == 0 || *uid != ownerUID) return fail("UID клиента не совпадает с владельцем VESK");
    return ok();
  };
}

}  // namespace vesk::service
