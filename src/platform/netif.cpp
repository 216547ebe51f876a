/*
 * Finds network interfaces by name, by index or as a full list, and reads their flags from the
 * kernel. The lookups first settle the name and index, then describe asks for the flags over a
 * short-lived datagram socket. Failures give an empty result instead of an error.
 */
#include "platform/netif.h"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace vesk::platform {

namespace {

std::optional<Interface> describe(const std::string& name, unsigned index) {
  if (name.empty() || name.size() >= IFNAMSIZ) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  int r = ::ioctl(fd, SIOCGIFFLAGS, &req);
  ::close(fd);
  if (r < 0) return std::nullopt;
  Interface i;
  i.name = name;
  i.index = index;
  // ifr_flags is a signed short; the step through uint16_t keeps a set top bit from spreading into
  // the upper bits.
  unsigned flags = unsigned(uint16_t(req.ifr_flags));
  i.up = flags & IFF_UP;
  i.running = flags & IFF_RUNNING;
  i.loopback = flags & IFF_LOOPBACK;
  i.pointToPoint = flags & IFF_POINTOPOINT;
  return i;
}

}  // namespace

std::optional<Interface> interfaceByName(std::string_view name) {
  std::string n(name);
  if (n.empty() || n.size() >= IFNAMSIZ) return std::nullopt;
  unsigned idx = ::if_nametoindex(n.c_str());
  if (idx == 0) return std::nullopt;
  return describe(n, idx);
}

std::optional<Interface> interfaceByIndex(unsigned index) {
  if (index == 0) return std::nullopt;
  char buf[IF_NAMESIZE + 1] = {};
  if (!::if_indextoname(index, buf)) return std::nullopt;
  return describe(buf, index);
}

std::vector<Interface> interfaces() {
  std::vector<Interface> out;
  struct if_nameindex* list = ::if_nameindex();
  if (!list) return out;
  for (struct if_nameindex* p = list; p->if_index != 0; ++p) {
    // An interface whose flags cannot be read, such as one removed since the listing, is left out.
    if (auto i = describe(p->if_name, p->if_index)) out.push_back(std::move(*i));
  }
  ::if_freenameindex(list);
  return out;
}

}  // namespace vesk::platform
