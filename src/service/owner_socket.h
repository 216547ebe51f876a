// The owner's control socket: checked surroundings, one service per owner through
// an exclusive lock, a stale socket replaced only when provably dead, the socket
// owned by the owner with mode 0600, and a peer check on every connection.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "ipc/server.h"
#include "platform/paths.h"

namespace vesk::service {

std::string socketForUID(const platform::Paths& paths, uint32_t uid);

class ownerListener : public ipc::Listener {
 public:
  ownerListener(int fd, int lockFd, std::string path) : fd_(fd), lock_(lockFd), path_(std::move(path)) {}
  ~ownerListener() override { Close(); }
  int fd() const override { return fd_; }
  // Closes the listener (removing the socket file), releases and closes the lock
  // file; later calls return the first result.
  Status Close() override;

 private:
  int fd_;
  int lock_;
  std::string path_;
  std::once_flag once_;
  Status err_ = ok();
};

Result<std::shared_ptr<ownerListener>> listenOwnerIPC(const platform::Paths& paths, uint32_t ownerUID,
                                                      uint32_t ownerGID);
Status prepareSocketDirectory(const platform::Paths& paths);
Status restoreSocketDirectoryMode(const struct stat& st, int dirfd);
Status validateSystemRunInfo(const struct stat& st);

// The peer's uid of an accepted connection.
Result<uint32_t> peerUID(int fd);
// Admits only the owner (never root).
ipc::Authorizer authorizeUID(uint32_t ownerUID);

}  // namespace vesk::service
