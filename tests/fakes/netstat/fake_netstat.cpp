// Prints what macOS `netstat -I NAME [-b] [-n] [-d]` prints for one interface:
// a header, the link row with the interface's counters, and one row per
// address whose error, collision and drop columns are "-". Names are cut to 5
// characters as netstat does without -W. The counters are the interface's real
// ones, read from /sys/class/net/NAME/statistics.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

unsigned long long counter(const std::string& name, const char* file) {
  std::ifstream in("/sys/class/net/" + name + "/statistics/" + file);
  unsigned long long v = 0;
  in >> v;
  return v;
}

std::string readLine(const std::string& path) {
  std::ifstream in(path);
  std::string s;
  std::getline(in, s);
  return s;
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
  const unsigned index = if_nametoindex(name.c_str());
  if (index == 0) {
    std::fprintf(stderr, "netstat: interface %s does not exist\n", name.c_str());
    return 1;
  }
  const std::string mtu = readLine("/sys/class/net/" + name + "/mtu");
  const std::string mac = readLine("/sys/class/net/" + name + "/address");
  const auto ipkts = counter(name, "rx_packets"), ierrs = counter(name, "rx_errors"),
             ibytes = counter(name, "rx_bytes"), opkts = counter(name, "tx_packets"),
             oerrs = counter(name, "tx_errors"), obytes = counter(name, "tx_bytes"),
             coll = counter(name, "collisions"), drop = counter(name, "tx_dropped");

  std::printf("%-5.5s %5.5s %-13.13s %-15.15s %8.8s %5.5s", "Name", "Mtu", "Network", "Address", "Ipkts", "Ierrs");
  if (bytes) std::printf(" %10.10s", "Ibytes");
  std::printf(" %8.8s %5.5s", "Opkts", "Oerrs");
  if (bytes) std::printf(" %10.10s", "Obytes");
  std::printf(" %5s", "Coll");
  if (drops) std::printf(" %s", "Drop");
  std::printf("\n");

  auto row = [&](const std::string& network, const std::string& address, bool link) {
    std::printf("%-5.5s %5s %-13.13s %-15.15s ", name.c_str(), mtu.c_str(), network.c_str(), address.c_str());
    if (link) {
      std::printf("%8llu %5llu ", ipkts, ierrs);
      if (bytes) std::printf("%10llu ", ibytes);
      std::printf("%8llu %5llu ", opkts, oerrs);
      if (bytes) std::printf("%10llu ", obytes);
      std::printf("%5llu", coll);
      if (drops) std::printf(" %3llu", drop);
    } else {
      std::printf("%8llu %5s ", ipkts, "-");
      if (bytes) std::printf("%10llu ", ibytes);
      std::printf("%8llu %5s ", opkts, "-");
      if (bytes) std::printf("%10llu ", obytes);
      std::printf("%5s", "-");
      if (drops) std::printf(" %3s", "-");
    }
    std::printf("\n");
  };
  // A point-to-point adapter has no link-layer address: the column stays empty.
  row("<Link#" + std::to_string(index) + ">", mac == "00:00:00:00:00:00" ? "" : mac, true);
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
