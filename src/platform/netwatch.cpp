/*
 * Turns the kernel's route netlink messages into change reports, with two users of one parser. For
 * the first, a background thread receives datagrams, parseNetChanges reduces them to
 * default-route, address and link changes, a filter drops those on ignored interfaces, and what is
 * left is gathered into a burst before the callback runs. The second has no thread: the caller
 * blocks in wait() until a link message, the deadline or the end of its context. Both own a
 * non-blocking netlink socket and an eventfd that cuts a poll short.
 */
#include "platform/netwatch.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/netlink_walk.h"

namespace vesk::platform {

namespace {

// The attributes of one message, after its fixed header of `hdrLen` bytes.
template <class F>
void eachAttr(const nlmsghdr* h, size_t hdrLen, F&& fn) {
  const size_t start = NLMSG_LENGTH(hdrLen);
  if (h->nlmsg_len < start) return;
  int left = int(h->nlmsg_len - NLMSG_ALIGN(start));
  if (NLMSG_ALIGN(start) > h->nlmsg_len) return;
  auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(h) + NLMSG_ALIGN(start));
  for (; RTA_OK(a, left); a = RTA_NEXT(a, left)) fn(a);
}

NetChange routeChange(const nlmsghdr* h) {
  NetChange c;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return c;
  const auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
  // A zero-length destination prefix marks a default route. Only the local table is left out, so a
  // default route in a policy table is reported too.
  if (r->rtm_dst_len != 0 || r->rtm_type != RTN_UNICAST || r->rtm_table == RT_TABLE_LOCAL) return c;
  if (r->rtm_family != AF_INET && r->rtm_family != AF_INET6) return c;
  c.kind = NetChange::Kind::DefaultRoute;
  eachAttr(h, sizeof(rtmsg), [&](const rtattr* a) {
    if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
      uint32_t idx;
      std::memcpy(&idx, RTA_DATA(a), sizeof idx);
      c.ifindex = idx;
    }
  });
  return c;
}

NetChange addrChange(const nlmsghdr* h) {
  NetChange c;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return c;
  const auto* a = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
  // Host and link scopes (loopback, IPv6 link-local) say nothing about the way out.
  if (a->ifa_scope != RT_SCOPE_UNIVERSE) return c;
  c.kind = NetChange::Kind::Address;
  c.ifindex = a->ifa_index;
  return c;
}

NetChange linkChange(const nlmsghdr* h) {
  NetChange c;
  if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return c;
  const auto* i = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
  c.ifindex = unsigned(i->ifi_index);
  eachAttr(h, sizeof(ifinfomsg), [&](const rtattr* a) {
    if (a->rta_type == IFLA_IFNAME && RTA_PAYLOAD(a) > 0) {
      const char* p = static_cast<const char*>(RTA_DATA(a));
      // The name normally carries its null byte; strnlen drops it, and stops at the payload's end
      // if there is none.
      c.ifname.assign(p, strnlen(p, RTA_PAYLOAD(a)));
    }
  });
  if (!c.ifname.empty() && c.ifindex != 0) c.kind = NetChange::Kind::Link;
  return c;
}

}  // namespace

std::vector<NetChange> parseNetChanges(std::string_view datagram) {
  std::vector<NetChange> out;
  // Nothing to read, and no storage whose address memcpy could be given. A
  // datagram is at most what one receive holds; the walk counts in an int.
  if (datagram.empty() || datagram.size() > size_t(std::numeric_limits<int>::max() / 2)) return out;
  // Netlink headers need 4-byte alignment; copy into storage that has it.
  std::vector<uint32_t> buf((datagram.size() + 3) / 4);
  std::memcpy(buf.data(), datagram.data(), datagram.size());
  int left = int(datagram.size());
  for (auto* h = reinterpret_cast<const nlmsghdr*>(buf.data()); nlmsgFits(h, left); h = NLMSG_NEXT(h, left)) {
    NetChange c;
    switch (h->nlmsg_type) {
      case RTM_NEWROUTE:
      case RTM_DELROUTE:
        c = routeChange(h);
        break;
      case RTM_NEWADDR:
      case RTM_DELADDR:
        c = addrChange(h);
        break;
      case RTM_NEWLINK:
      case RTM_DELLINK:
        c = linkChange(h);
        break;
      default:
        break;
    }
    if (c.kind != NetChange::Kind::None) out.push_back(std::move(c));
  }
  return out;
}

// Remembered names come first, since an interface already removed can no longer be resolved by
// index. A failed lookup is not stored, so the next change asks again.
std::optional<std::string> NetChangeFilter::name(unsigned index) {
  if (auto it = names_.find(index); it != names_.end()) return it->second;
  std::optional<std::string> n;
  if (nameOf) {
    n = nameOf(index);
  } else {
    char buf[IF_NAMESIZE + 1] = {};
    if (::if_indextoname(index, buf)) n = std::string(buf);
  }
  if (n) names_[index] = *n;
  return n;
}

// Names are learned from the whole batch before anything is judged, so an address change listed
// ahead of its own link message still finds the name. Link changes alone never make the batch
// relevant.
bool NetChangeFilter::relevant(const std::vector<NetChange>& changes) {
  for (const auto& c : changes)
    if (c.kind == NetChange::Kind::Link) names_[c.ifindex] = c.ifname;
  bool any = false;
  for (const auto& c : changes) {
    if (c.kind != NetChange::Kind::DefaultRoute && c.kind != NetChange::Kind::Address) continue;
    if (c.ifindex == 0) {
      any = true;
      continue;
    }
    auto n = name(c.ifindex);
    if (!n) {
      any = true;  // an interface we never saw: not known to be ours
      continue;
    }
    if (*n == "lo" || std::find(ignore_.begin(), ignore_.end(), *n) != ignore_.end()) continue;
    any = true;
  }
  return any;
}

// A non-blocking netlink route socket subscribed to `groups`, and the eventfd
// that wakes its reader when the owner stops it.
static Result<std::pair<int, int>> openNetlink(uint32_t groups) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return fail(Error::fromErrno(errno, "netlink socket"));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(e, "netlink bind"));
  }
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return fail(Error::fromErrno(e, "eventfd"));
  }
  return std::pair{fd, wake};
}

// The descriptors go into the NetWatch before its thread starts, and the raw pointer stays valid
// because the destructor joins that thread. onChange runs on it, so the callback must not destroy
// the NetWatch.
Result<std::unique_ptr<NetWatch>> watchNetwork(std::function<void()> onChange, NetWatchOptions opt) {
  auto fds = openNetlink(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!fds) return fail(fds.error());
  auto [fd, wake] = *fds;
  std::unique_ptr<NetWatch> w(new NetWatch());
  w->sock_ = fd;
  w->wake_ = wake;
  NetWatch* raw = w.get();
  w->thread_ = std::thread([raw, onChange = std::move(onChange), opt = std::move(opt)]() mutable {
    raw->loop(std::move(onChange), std::move(opt));
  });
  return w;
}

// A burst of changes gives one report, sent once nothing new came for settle, or maxDelay after
// the first change if they keep coming. With settle 500 ms and maxDelay 2 s, changes at 0, 300 and
// 600 ms are reported at 1100 ms; one every 300 ms without end, at 2000 ms.
void NetWatch::loop(std::function<void()> onChange, NetWatchOptions opt) {
  NetChangeFilter filter(opt.ignore);
  bool pending = false;
  TimePoint first{}, last{};
  std::vector<char> buf(64 * 1024);
  for (;;) {
    int timeout = -1;
    if (pending) {
      const TimePoint due = std::min(last + opt.settle, first + opt.maxDelay);
      // Rounded down, so the last fraction of a millisecond passes in polls that return at once;
      // the time check below keeps the report from going out early.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - SteadyClock::now()).count();
      timeout = int(std::max<int64_t>(0, left));
    }
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno != EINTR) return;
    // Stopping wins over everything else: a burst still pending is dropped.
    if (fds[1].revents) return;
    if (n > 0 && fds[0].revents) {
      for (;;) {
        ssize_t got = ::recv(sock_, buf.data(), buf.size(), 0);
        bool changed = false;
        if (got < 0) {
          if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
          // ENOBUFS: messages were lost, so something may have changed.
          if (errno != ENOBUFS) return;
          changed = true;
        } else {
          changed = filter.relevant(parseNetChanges(std::string_view(buf.data(), size_t(got))));
        }
        if (changed) {
          last = SteadyClock::now();
          if (!pending) first = last;
          pending = true;
        }
      }
    }
    if (pending && SteadyClock::now() >= std::min(last + opt.settle, first + opt.maxDelay)) {
      pending = false;
      // Counted before the call, and even without a callback, so code running in onChange already
      // finds its own report in reported().
      reported_.fetch_add(1);
      if (onChange) onChange();
    }
  }
}

uint64_t NetWatch::reported() const { return reported_.load(); }

// The socket is subscribed from here on, so a link change that comes before wait() is called is
// queued and found by it.
Result<std::unique_ptr<LinkWatch>> watchLinks() {
  auto fds = openNetlink(RTMGRP_LINK);
  if (!fds) return fail(fds.error());
  auto [fd, wake] = *fds;
  std::unique_ptr<LinkWatch> w(new LinkWatch());
  w->sock_ = fd;
  w->wake_ = wake;
  w->buf_.resize(64 * 1024);
  return w;
}

bool LinkWatch::drain() {
  bool seen = false;
  for (;;) {
    ssize_t got = ::recv(sock_, buf_.data(), buf_.size(), 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      // ENOBUFS: announcements were lost, and any of them may be the awaited one.
      if (errno == ENOBUFS) seen = true;
      return seen;
    }
    for (const auto& c : parseNetChanges(std::string_view(buf_.data(), size_t(got))))
      if (c.kind == NetChange::Kind::Link) seen = true;
  }
}

// True means a link message arrived or may have been lost; false, that the deadline passed, the
// context ended or poll failed. Messages already queued are answered first, even with the deadline
// behind.
bool LinkWatch::wait(const Context& ctx, TimePoint until) {
  if (drain()) return true;
  auto wakeUp = ctx.onDone([fd = wake_] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(fd, &one, sizeof one);
  });
  bool seen = false;
  while (!seen && !ctx.done()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - SteadyClock::now()).count();
    if (left <= 0) break;
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_, POLLIN, 0}};
    // Waits are cut into slices of at most 60 s, which also fits poll's int: 150 s left become 60,
    // 60 and 30.
    int n = ::poll(fds, 2, int(std::min<int64_t>(left, 60'000)));
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents) seen = drain();
    // Checked after the drain, so a link change that arrives together with the wake-up is still
    // reported.
    if (n > 0 && fds[1].revents) break;
  }
  // The context's wake-up is taken back so that it cannot end a later wait.
  wakeUp.reset();
  uint64_t v;
  [[maybe_unused]] ssize_t r = ::read(wake_, &v, sizeof v);
  return seen;
}

LinkWatch::~LinkWatch() {
  if (sock_ >= 0) ::close(sock_);
  if (wake_ >= 0) ::close(wake_);
}

// The order matters: wake the thread, join it, and only then close the descriptors it polls.
NetWatch::~NetWatch() {
  if (wake_ >= 0) {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t r = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (sock_ >= 0) ::close(sock_);
  if (wake_ >= 0) ::close(wake_);
}

}  // namespace vesk::platform
