/*
 * Finds the snapshot file's directory once, at construction, and reads the file afresh on each
 * read(). The directory stays unset unless the dictionary names the expected group and the lookup
 * yields an existing directory; read() then answers unknown without opening a file. What decodes
 * is passed through presentation() with the store's clock, so stale data does not show as current.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vesk::widgets {

VeskMacWidgetSnapshotStore::VeskMacWidgetSnapshotStore(const Bundle& bundle)
    : VeskMacWidgetSnapshotStore(bundle.infoDictionary(), &appGroupContainerURL) {}

VeskMacWidgetSnapshotStore::VeskMacWidgetSnapshotStore(const InfoDictionary& info,
                                                       const ContainerLookup& lookup, Clock now)
    : now_(now ? std::move(now) : Clock(&Date::now)) {
  if (!info.is_object()) return;
  auto it = info.find(appGroupInfoKey);
  if (it == info.end() || !it->is_string() || it->get<std::string>() != expectedAppGroup) return;
  if (!lookup) return;
  auto url = lookup(std::string(expectedAppGroup));
  if (!url) return;
  auto path = url->path();
  if (!path) return;
  struct stat st;
  if (stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  directory_ = *path;
}

VeskMacWidgetSnapshot VeskMacWidgetSnapshotStore::read() const {
  if (!directory_) return VeskMacWidgetSnapshot::unknown;
  std::string path = *directory_ + "/" + std::string(filename);
  // O_NONBLOCK: a FIFO planted under the name must not hang the widget.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return VeskMacWidgetSnapshot::unknown;
  // The extra byte tells a full file from an oversized one: 4096 bytes pass, while a result of
  // 4097 is refused instead of being parsed cut off.
  char buf[maximumBytes + 1];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0 || static_cast<size_t>(n) > maximumBytes) return VeskMacWidgetSnapshot::unknown;
  auto decoded = VeskMacWidgetSnapshot::decodeBytes(std::string_view(buf, static_cast<size_t>(n)));
  if (!decoded) return VeskMacWidgetSnapshot::unknown;
  return decoded->presentation(now());
}

}  // namespace vesk::widgets
