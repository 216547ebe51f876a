// The route-message codec: the macOS wire form of routing-table dumps.
#include "platform/routes.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "common/format.h"

namespace vesk::platform {

namespace {

// Values are put together byte by byte, so neither the host's byte order nor the alignment of the
// buffer matters.
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(std::string& s, size_t at, uint16_t v) {
  s[at] = char(v & 0xff);
  s[at + 1] = char(v >> 8);
}
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
}

// Socket addresses in route messages are padded to 4 bytes; an empty one still
// takes 4.
size_t roundup(size_t l) { return l == 0 ? 4 : (l + 3) & ~size_t(3); }

Error tooShort() { return Error("route message too short"); }

bool isRouteType(uint8_t t) {
  // RTM_ADD .. RTM_RESOLVE and RTM_GET2 carry rt_msghdr(2).
  return (t >= 1 && t <= 0xb) || t == 0x14;
}

// One socket address of a route message. `af` is the family of the addresses
// seen so far, used to read the kernel's short netmask form.
Result<std::optional<RouteAddr>> parseAddr(const uint8_t*& p, size_t& left, uint8_t& af) {
  // The caller only comes here with left above 0, so the length byte is readable; the family byte
  // may be missing.
  size_t saLen = p[0];
  uint8_t family = left >= 2 ? p[1] : 0;
  // An address of length 5 takes up 8 bytes, one of 16 takes 16, and an empty one takes 4.
  size_t step = roundup(saLen);
  if (step > left) {
    // The last address may lack its padding.
    if (saLen > left || saLen == 0) return fail(tooShort());
    step = saLen;
  }
  RouteAddr a;
  // The IPv4 address sits in bytes 4 to 7, hence the minimum of 8. Recording the family lets a
  // shortened netmask later in the same message be read correctly.
  if (family == rt::kFamilyInet && saLen >= 8) {
    a.kind = RouteAddr::Kind::Inet4;
    std::memcpy(a.ip.data(), p + 4, 4);
    af = family;
  } else if (family == rt::kFamilyInet6 && saLen >= 24) {
    a.kind = RouteAddr::Kind::Inet6;
    std::memcpy(a.ip.data(), p + 8, 16);
    af = family;
  } else if (family == rt::kFamilyLink && saLen >= 8) {
    a.kind = RouteAddr::Kind::Link;
    a.linkIndex = le16(p + 2);
    size_t nlen = p[5];
    // The name must fit inside the address's own length; otherwise the index is kept and the name
    // is left out.
    if (8 + nlen <= saLen) a.linkName.assign(reinterpret_cast<const char*>(p + 8), nlen);
  } else if (family == rt::kFamilyInet6 || af == rt::kFamilyInet6) {
    // Short form: only the leading bytes of the address are present.
    a.kind = RouteAddr::Kind::Inet6;
    // A length of 14 supplies bytes 8 to 13, the first six address bytes, enough for a /48 mask.
    for (size_t i = 8; i < saLen && i < 24; ++i) a.ip[i - 8] = p[i];
  } else {
    // Short form of an IPv4 netmask (family unset or unknown means IPv4).
    a.kind = RouteAddr::Kind::Inet4;
    // A length of 7 supplies bytes 4 to 6, enough for a /24 mask. A length of 0 copies nothing, as
    // in the mask of a default route.
    for (size_t i = 4; i < saLen && i < 8; ++i) a.ip[i - 4] = p[i];
  }
  p += step;
  left -= step;
  return std::optional<RouteAddr>(a);
}

Result<RouteMessage> parseRoute(const uint8_t* b, size_t l) {
  if (l < rt::kHeaderLen) return fail(tooShort());
  RouteMessage m;
  m.version = b[2];
  m.type = b[3];
  m.index = le16(b + 4);
  m.flags = le32(b + 8);
  uint32_t mask = le32(b + 12);
  // The slot number equals the bit number in the mask, so absent addresses stay as empty slots and
  // encodeRouteMessage can rebuild the same mask.
  m.addrs.assign(rt::kMaxAddrs, std::nullopt);
  const uint8_t* p = b + rt::kHeaderLen;
  size_t left = l - rt::kHeaderLen;
  uint8_t af = 0;
  // Addresses are packed in ascending bit order with no gap for clear bits. When the bytes run out
  // the loop stops, and slots whose bits were set but had no data stay empty.
  for (int i = 0; i < rt::kMaxAddrs && left > 0; ++i) {
    if (!(mask & (1u << i))) continue;
    auto a = parseAddr(p, left, af);
    if (!a) return fail(a.error());
    m.addrs[i] = std::move(*a);
  }
  return m;
}

// Writes the full form of each address at the offsets parseAddr reads: IPv4 at 4, IPv6 at 8, a
// link name at 8 with its length in byte 5.
void appendSockaddr(std::string& out, const RouteAddr& a) {
  std::string sa;
  switch (a.kind) {
    case RouteAddr::Kind::Inet4:
      sa.assign(16, '\0');
      sa[0] = 16;
      sa[1] = char(rt::kFamilyInet);
      std::memcpy(sa.data() + 4, a.ip.data(), 4);
      break;
    case RouteAddr::Kind::Inet6:
      sa.assign(28, '\0');
      sa[0] = 28;
      sa[1] = char(rt::kFamilyInet6);
      std::memcpy(sa.data() + 8, a.ip.data(), 16);
      break;
    case RouteAddr::Kind::Link: {
      // The link entry is 20 bytes with 8 before the name, so a longer name is cut to 12 bytes.
      size_t n = std::min<size_t>(a.linkName.size(), 12);
      sa.assign(20, '\0');
      sa[0] = 20;
      sa[1] = char(rt::kFamilyLink);
      put16(sa, 2, uint16_t(a.linkIndex));
      sa[5] = char(n);
      std::memcpy(sa.data() + 8, a.linkName.data(), n);
      break;
    }
    case RouteAddr::Kind::Other:
      sa.assign(4, '\0');
      sa[0] = 4;
      break;
  }
  out += sa;
  out.append(roundup(sa.size()) - sa.size(), '\0');
}

}  // namespace

RouteAddr RouteAddr::inet4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  RouteAddr r;
  r.kind = Kind::Inet4;
  r.ip[0] = a;
  r.ip[1] = b;
  r.ip[2] = c;
  r.ip[3] = d;
  return r;
}

RouteAddr RouteAddr::inet6(const std::array<uint8_t, 16>& bytes) {
  RouteAddr r;
  r.kind = Kind::Inet6;
  r.ip = bytes;
  return r;
}

RouteAddr RouteAddr::link(unsigned index, std::string name) {
  RouteAddr r;
  r.kind = Kind::Link;
  r.linkIndex = index;
  r.linkName = std::move(name);
  return r;
}

std::optional<RouteAddr> RouteAddr::parse(std::string_view text) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  RouteAddr r;
  if (::inet_pton(AF_INET, s.c_str(), r.ip.data()) == 1) {
    r.kind = Kind::Inet4;
    return r;
  }
  if (::inet_pton(AF_INET6, s.c_str(), r.ip.data()) == 1) {
    r.kind = Kind::Inet6;
    return r;
  }
  return std::nullopt;
}

std::string RouteAddr::str() const {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (kind) {
    case Kind::Inet4:
      ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
      return buf;
    case Kind::Inet6:
      ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
      return buf;
    case Kind::Link:
      // Index 4 with the name en0 gives "link#4:en0"; without a name it gives "link#4".
      return strf("link#%d%s", linkIndex, linkName.empty() ? "" : ":" + linkName);
    case Kind::Other:
      break;
  }
  return "?";
}

// Walks the dump by each message's own length field. One malformed message fails the whole dump,
// while fewer than 4 trailing bytes are ignored.
Result<std::vector<RouteMessage>> parseRouteMessages(std::string_view dump) {
  std::vector<RouteMessage> out;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(dump.data());
  size_t left = dump.size();
  while (left >= 4) {
    size_t l = le16(b);
    // The length must cover at least the four bytes read here; a length of 0 would otherwise keep
    // the loop on the same message forever.
    if (l < 4) return fail(Error("invalid route message"));
    if (l > left) return fail(tooShort());
    // Messages of another version or type may have a different header, so they are stepped over by
    // length and not parsed.
    if (b[2] == rt::kVersion && isRouteType(b[3])) {
      auto m = parseRoute(b, l);
      if (!m) return fail(m.error());
      out.push_back(std::move(*m));
    }
    b += l;
    left -= l;
  }
  return out;
}

std::string encodeRouteMessage(const RouteMessage& m) {
  std::string out(rt::kHeaderLen, '\0');
  out[2] = char(m.version);
  out[3] = char(m.type);
  put16(out, 4, m.index);
  put32(out, 8, m.flags);
  uint32_t mask = 0;
  // Slots beyond kMaxAddrs have no bit that parseRoute would look at, so they are not written.
  for (size_t i = 0; i < m.addrs.size() && i < size_t(rt::kMaxAddrs); ++i) {
    if (!m.addrs[i]) continue;
    mask |= 1u << i;
    appendSockaddr(out, *m.addrs[i]);
  }
  // The mask and total length are known only after the addresses are appended, so their header
  // fields are filled in last.
  put32(out, 12, mask);
  put16(out, 0, uint16_t(out.size()));
  return out;
}

}  // namespace vesk::platform
