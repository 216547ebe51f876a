// Prints what macOS `netstat -I NAME [-b] [-n] [-d]` prints for one interface:
// a header, the link row with the interface's counters, and one row per
// address whose error, collision and drop columns are "-". Names take at least
// 5 columns and are never cut, so that adapters named "utun10" and above are
// still found by name. The counters are the interface's real ones as the kernel
// reports them to the calling process's network namespace (getifaddrs, so a
// sysfs mounted for another namespace does not matter).
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_link.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

struct Counters {
  unsigned long long ipkts = 0, ierrs = 0, ibytes = 0, opkts = 0, oerrs = 0, obytes = 0, coll = 0, drop = 0;
};

// The link's statistics, MTU and hardware address, from this namespace; false
// when there is no such interface.
bool linkOf(const std::string& name, Counters& c, std::string& mtu, std::string& mac) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // The link's own entry; an adapter without a link-layer address has none.
    if (name != i->ifa_name || !i->ifa_data || (i->ifa_addr && i->ifa_addr->sa_family != AF_PACKET)) continue;
    const auto* st = static_cast<const rtnl_link_stats*>(i->ifa_data);
    c = {st->rx_packets, st->rx_errors, st->rx_bytes,   st->tx_packets,
         st->tx_errors,  st->tx_bytes,  st->collisions, st->tx_dropped};
    found = true;
  }
  freeifaddrs(list);
  if (!found) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq r{};
  std::strncpy(r.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (s >= 0 && ::ioctl(s, SIOCGIFMTU, &r) == 0) mtu = std::to_string(r.ifr_mtu);
  if (s >= 0 && ::ioctl(s, SIOCGIFHWADDR, &r) == 0 && r.ifr_hwaddr.sa_family == ARPHRD_ETHER) {
    const auto* b = reinterpret_cast<const unsigned char*>(r.ifr_hwaddr.sa_data);
    char buf[18];
    std::snprintf(buf, sizeof buf, "%02x:%02x:%02x:%02x:%02x:%02x", b[0], b[1], b[2], b[3], b[4], b[5]);
    mac = buf;
  }
  // Loopback and point-to-point adapters have no link-layer address: the
  // column stays empty, as on macOS.
  if (s >= 0) ::close(s);
  return true;
}

std::string networkOf(const sockaddr* addr, const sockaddr* mask) {
  char buf[INET6_ADDRSTRLEN] = {};
  int bits = 0;
  if (addr->sa_family == AF_INET) {
    in_addr a = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    in_addr m{};
    if (mask) m = reinterpret_cast<const sockaddr_in*>(mask)->sin_addr;
    a.s_addr &= m.s_addr;
    bits = __builtin_popcount(m.s_addr);
    inet_ntop(AF_INET, &a, buf, sizeof buf);
  } else {
    in6_addr a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    in6_addr m{};
    if (mask) m = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr;
    for (int i = 0; i < 16; ++i) {
      a.s6_addr[i] &= m.s6_addr[i];
      bits += __builtin_popcount(m.s6_addr[i]);
    }
    inet_ntop(AF_INET6, &a, buf, sizeof buf);
  }
  return std::string(buf) + "/" + std::to_string(bits);
}

std::string addressOf(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  else
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

int main(int argc, char** argv) {
  std::string name;
  bool bytes = false, drops = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-I" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "-b") {
      bytes = true;
    } else if (a == "-d") {
      drops = true;
    } else if (a == "-n") {
    } else {
      std::fprintf(stderr, "netstat: illegal option -- %s\n", a.c_str());
      return 1;
    }
  }
  if (name.empty()) {
    std::fprintf(stderr, "usage: netstat -I interface [-bdn]\n");
    return 1;
  }
  Counters c;
  std::string mtu, mac;
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0 || !linkOf(name, c, mtu, mac)) {
    std::fprintf(stderr, "netstat: interface %s does not exist\n", name.c_str());
    return 1;
  }

  std::printf("%-5.5s %5.5s %-13.13s %-15.15s %8.8s %5.5s", "Name", "Mtu", "Network", "Address", "Ipkts", "Ierrs");
  if (bytes) std::printf(" %10.10s", "Ibytes");
  std::printf(" %8.8s %5.5s", "Opkts", "Oerrs");
  if (bytes) std::printf(" %10.10s", "Obytes");
  std::printf(" %5s", "Coll");
  if (drops) std::printf(" %s", "Drop");
  std::printf("\n");

  auto row = [&](const std::string& network, const std::string& address, bool link) {
    std::printf("%-5s %5s %-13.13s %-15.15s ", name.c_str(), mtu.c_str(), network.c_str(), address.c_str());
    if (link) {
      std::printf("%8llu %5llu ", c.ipkts, c.ierrs);
      if (bytes) std::printf("%10llu ", c.ibytes);
      std::printf("%8llu %5llu ", c.opkts, c.oerrs);
      if (bytes) std::printf("%10llu ", c.obytes);
      std::printf("%5llu", c.coll);
      if (drops) std::printf(" %3llu", c.drop);
    } else {
      std::printf("%8llu %5s ", c.ipkts, "-");
      if (bytes) std::printf("%10llu ", c.ibytes);
      std::printf("%8llu %5s ", c.opkts, "-");
      if (bytes) std::printf("%10llu ", c.obytes);
      std::printf("%5s", "-");
      if (drops) std::printf(" %3s", "-");
    }
    std::printf("\n");
  };
  row("<Link#" + std::to_string(index) + ">", mac, true);
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i; i = i->ifa_next) {
      if (!i->ifa_addr || name != i->ifa_name) continue;
      if (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6) continue;
      row(networkOf(i->ifa_addr, i->ifa_netmask), addressOf(i->ifa_addr), false);
    }
    freeifaddrs(list);
  }
  return 0;
}
