/*
 * Passes reload requests between processes as one small file for each kind, holding the time of
 * the request. A request is written to a temporary file and renamed into place, so a reader sees
 * the old text or the new, and a later request replaces an earlier one. Whatever takes a kind
 * checks it first, because it becomes a file name.
 */
#include "widget_center.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/random.h"

namespace vesk::widgets {

namespace {

// Refusing a leading dot rules out "." and ".." and also keeps kinds apart from the temporary
// names, which start with one.
bool safeKind(std::string_view kind) {
  if (kind.empty() || kind.size() > 128 || kind[0] == '.') return false;
  for (char c : kind) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Creates each prefix in turn: for "/a/b" first "/a", then "/a/b". Starting at 1 skips the leading
// slash, and an existing entry is no failure.
bool makeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

std::optional<Date> readRequest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string text(buf, static_cast<size_t>(n));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return parseInternetDateTime(text);
}

}  // namespace

WidgetCenter WidgetCenter::shared() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  std::string home = "/nonexistent";
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/') {
    home = found->pw_dir;
  }
  while (home.size() > 1 && home.back() == '/') home.pop_back();
  return WidgetCenter(home + "/Library/WidgetKit/reload-requests");
}

void WidgetCenter::reloadTimelines(std::string_view kind) const {
  if (!safeKind(kind) || !makeDirs(dir_)) return;
  auto when = formatInternetDateTime(Date::now());
  auto suffix = randHex(8);
  if (!when || !suffix) return;
  std::string path = dir_ + "/" + std::string(kind);
  std::string tmp = dir_ + "/." + std::string(kind) + "." + *suffix + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string line = *when + "\n";
  bool ok = ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  // close() stands first so that it runs even after a short write; its own failure also discards
  // the temporary file.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

std::optional<Date> WidgetCenter::pendingReload(std::string_view kind) const {
  if (!safeKind(kind)) return std::nullopt;
  return readRequest(dir_ + "/" + std::string(kind));
}

std::optional<Date> WidgetCenter::takeReload(std::string_view kind) const {
  if (!safeKind(kind)) return std::nullopt;
  std::string path = dir_ + "/" + std::string(kind);
  // Read before the unlink; the file goes even when its text is not a valid time, so a malformed
  // request does not linger.
  auto when = readRequest(path);
  ::unlink(path.c_str());
  return when;
}

}  // namespace vesk::widgets
