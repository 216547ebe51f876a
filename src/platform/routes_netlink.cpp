// The Linux routing-table dump: the main table read over netlink and written out
// as macOS route messages.
#include "platform/routes.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "common/unique_fd.h"
#include "platform/netlink_walk.h"

namespace vesk::platform {

namespace {

// One route as gathered from netlink, before encoding. dst holds an IPv4 address in its first four
// bytes and stays all zero for a default route, whose dstLen is 0. An empty gateway means the
// destination is reached directly through oif.
struct NlRoute {
  int family = 0;
  int dstLen = 0;
  std::array<uint8_t, 16> dst{};
  std::optional<std::array<uint8_t, 16>> gateway;
  unsigned oif = 0;
  uint32_t priority = 0;
};

RouteAddr addrOf(int family, const std::array<uint8_t, 16>& bytes) {
  if (family == AF_INET) return RouteAddr::inet4(bytes[0], bytes[1], bytes[2], bytes[3]);
  return RouteAddr::inet6(bytes);
}

// Each byte takes its share of the prefix, clamped to 0..8 bits. A length of 20 for IPv4 gives
// shares of 8, 8, 4 and 0, so the bytes are ff, ff, f0 and 00, or 255.255.240.0. The cast to
// uint8_t drops the bits shifted above the byte.
RouteAddr maskOf(int family, int len) {
  std::array<uint8_t, 16> m{};
  int bytes = family == AF_INET ? 4 : 16;
  for (int i = 0; i < bytes; ++i) {
    int bits = std::min(8, std::max(0, len - 8 * i));
    m[i] = uint8_t(bits == 0 ? 0 : 0xff << (8 - bits));
  }
  return addrOf(family, m);
}

// The copy is capped at 16 bytes to fit the array, and a shorter payload, such as a four-byte IPv4
// address, leaves the rest zero.
std::array<uint8_t, 16> addrBytes(const rtattr* a) {
  std::array<uint8_t, 16> b{};
  std::memcpy(b.data(), RTA_DATA(a), std::min<size_t>(RTA_PAYLOAD(a), 16));
  return b;
}

// Each next hop of a multipath route carries its own nested attribute list. Without an RTA_GATEWAY
// in it, r.gateway stays empty and the hop counts as directly connected.
void readNexthopGateway(rtattr* a, int len, NlRoute& r) {
  for (; RTA_OK(a, len); a = RTA_NEXT(a, len))
    if (a->rta_type == RTA_GATEWAY) r.gateway = addrBytes(a);
}

}  // namespace

Result<std::string> dumpRoutes() {
  UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fail(Error::fromErrno(errno, "route dump: socket"));

  struct {
    nlmsghdr nh;
    rtmsg rm;
  } req{};
  req.nh.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  req.nh.nlmsg_type = RTM_GETROUTE;
  req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nh.nlmsg_seq = 1;
  // Asks for all families in one dump, so the replies must be filtered by family below.
  req.rm.rtm_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd.get(), &req, req.nh.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
    return fail(Error::fromErrno(errno, "route dump: send"));

  std::vector<NlRoute> routes;
  std::vector<char> buf(1 << 16);
  bool done = false;
  while (!done) {
    // The kernel spreads a dump over several datagrams, each holding whole messages, so reading
    // goes on until NLMSG_DONE. An interrupted receive is simply repeated.
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno(errno, "route dump: receive"));
    if (n == 0) break;
    int len = int(n);
    for (nlmsghdr* h = reinterpret_cast<nlmsghdr*>(buf.data()); nlmsgFits(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) {
        // The break leaves only the message loop; done is what ends the receive loop.
        done = true;
        break;
      }
      if (h->nlmsg_type == NLMSG_ERROR) {
        auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(h));
        return fail(Error::fromErrno(-e->error, "route dump"));
      }
      if (h->nlmsg_type != RTM_NEWROUTE) continue;
      auto* rm = static_cast<rtmsg*>(NLMSG_DATA(h));
      if (rm->rtm_family != AF_INET && rm->rtm_family != AF_INET6) continue;
      // Leaves out local, broadcast, blackhole and other special routes, which do not forward to a
      // next hop.
      if (rm->rtm_type != RTN_UNICAST) continue;
      // The header field has only eight bits, so a larger table id comes in RTA_TABLE, which
      // overrides this value. The test against the main table therefore has to wait until all
      // attributes are read.
      uint32_t table = rm->rtm_table;
      NlRoute r;
      r.family = rm->rtm_family;
      r.dstLen = rm->rtm_dst_len;
      std::vector<NlRoute> hops;
      int alen = int(RTM_PAYLOAD(h));
      for (rtattr* a = RTM_RTA(rm); RTA_OK(a, alen); a = RTA_NEXT(a, alen)) {
        switch (a->rta_type) {
          case RTA_TABLE: table = *static_cast<uint32_t*>(RTA_DATA(a)); break;
          case RTA_DST: r.dst = addrBytes(a); break;
          case RTA_GATEWAY: r.gateway = addrBytes(a); break;
          case RTA_OIF: r.oif = *static_cast<uint32_t*>(RTA_DATA(a)); break;
          case RTA_PRIORITY: r.priority = *static_cast<uint32_t*>(RTA_DATA(a)); break;
          case RTA_MULTIPATH: {
            auto* nh = static_cast<rtnexthop*>(RTA_DATA(a));
            int left = int(RTA_PAYLOAD(a));
            // Both the fixed part and the length the hop claims must fit in what is left. This
            // also keeps the subtraction in the attribute length below from going negative.
            while (left >= int(sizeof(rtnexthop)) && nh->rtnh_len >= sizeof(rtnexthop) &&
                   nh->rtnh_len <= left) {
              NlRoute hop;
              hop.oif = unsigned(nh->rtnh_ifindex);
              readNexthopGateway(RTNH_DATA(nh), int(nh->rtnh_len - sizeof(rtnexthop)), hop);
              hops.push_back(hop);
              left -= RTNH_ALIGN(nh->rtnh_len);
              nh = RTNH_NEXT(nh);
            }
            break;
          }
        }
      }
      if (table != RT_TABLE_MAIN) continue;
      if (hops.empty()) {
        routes.push_back(r);
      } else {
        // A multipath route becomes one route per hop, sharing destination, prefix length and
        // metric but with the hop's own interface and gateway.
        for (auto& hop : hops) {
          NlRoute x = r;
          x.oif = hop.oif;
          x.gateway = hop.gateway;
          routes.push_back(x);
        }
      }
    }
  }

  // The lowest metric per family is the primary default route.
  std::map<int, uint32_t> primary;
  for (const auto& r : routes) {
    if (r.dstLen != 0) continue;
    auto it = primary.find(r.family);
    // primary ends up with an entry for every family that has a default route, which the second
    // pass relies on.
    if (it == primary.end() || r.priority < it->second) primary[r.family] = r.priority;
  }
  std::map<int, bool> primaryTaken;
  std::string out;
  for (const auto& r : routes) {
    RouteMessage m;
    m.flags = rt::kUp;
    if (r.gateway) m.flags |= rt::kGateway;
    int full = r.family == AF_INET ? 32 : 128;
    if (r.dstLen == full) m.flags |= rt::kHost;
    if (r.dstLen == 0) {
      // Metrics 100 and 600 make the first route primary and mark the second interface-scoped.
      // When two share metric 100, as the hops of a multipath default do, primaryTaken lets only
      // the first in dump order be primary.
      bool isPrimary = !primaryTaken[r.family] && r.priority == primary[r.family];
      if (isPrimary) primaryTaken[r.family] = true;
      else m.flags |= rt::kIfScope;
    }
    m.index = uint16_t(r.oif);
    m.addrs.assign(rt::kMaxAddrs, std::nullopt);
    m.addrs[rt::kDst] = addrOf(r.family, r.dst);
    // The gateway role is filled either way: a directly connected route names its interface as a
    // link address and goes without the kGateway flag.
    if (r.gateway) m.addrs[rt::kGatewayAddr] = addrOf(r.family, *r.gateway);
    else m.addrs[rt::kGatewayAddr] = RouteAddr::link(r.oif, "");
    m.addrs[rt::kNetmask] = maskOf(r.family, r.dstLen);
    out += encodeRouteMessage(m);
  }
  return out;
}

}  // namespace vesk::platform
