// The kernel routing table in the BSD routing-socket message form: the macOS
// dump (sysctl NET_RT_DUMP) is a sequence of route messages, each a 92-byte
// header followed by the socket addresses its address bitmask names. The parser
// here turns such a dump into records (flags, interface index, addresses indexed
// by role). On Linux the dump seam reads the main routing table over netlink and
// encodes it in the same form, so everything above it runs unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace vesk::platform {

namespace rt {
inline constexpr uint32_t kUp = 0x1;
inline constexpr uint32_t kGateway = 0x2;
inline constexpr uint32_t kHost = 0x4;
inline constexpr uint32_t kStatic = 0x800;
inline constexpr uint32_t kIfScope = 0x1000000;

inline constexpr uint8_t kVersion = 5;    // RTM_VERSION
inline constexpr uint8_t kTypeGet = 4;    // RTM_GET, what a dump is made of
inline constexpr size_t kHeaderLen = 92;  // rt_msghdr with its metrics

inline constexpr int kDst = 0, kGatewayAddr = 1, kNetmask = 2, kMaxAddrs = 8;

inline constexpr uint8_t kFamilyInet = 2;    // AF_INET
inline constexpr uint8_t kFamilyInet6 = 30;  // AF_INET6 as macOS numbers it
inline constexpr uint8_t kFamilyLink = 18;   // AF_LINK
}  // namespace rt

struct RouteAddr {
  enum class Kind { Inet4, Inet6, Link, Other };
  Kind kind = Kind::Other;
  std::array<uint8_t, 16> ip{};  // first 4 bytes for Inet4
  unsigned linkIndex = 0;        // Link
  std::string linkName;          // Link

  bool isInet4() const { return kind == Kind::Inet4; }
  bool isZero4() const { return kind == Kind::Inet4 && !ip[0] && !ip[1] && !ip[2] && !ip[3]; }
  static RouteAddr inet4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static RouteAddr inet6(const std::array<uint8_t, 16>& bytes);
  static RouteAddr link(unsigned index, std::string name);
  // "10.0.0.1", "fe80::1"; nullopt when the text is neither.
  static std::optional<RouteAddr> parse(std::string_view text);
  std::string str() const;
};

struct RouteMessage {
  uint8_t version = rt::kVersion;
  uint8_t type = rt::kTypeGet;
  uint32_t flags = 0;
  uint16_t index = 0;
  // Indexed by role (destination 0, gateway 1, netmask 2, ...); always
  // rt::kMaxAddrs entries, absent roles empty.
  std::vector<std::optional<RouteAddr>> addrs;
};

// Parses a whole dump. Messages of another version or of a non-route type are
// skipped; a message that is cut short is an error ("message too short").
Result<std::vector<RouteMessage>> parseRouteMessages(std::string_view dump);

// One route message in the macOS wire form (little-endian, 4-byte aligned socket
// addresses). The Linux dump and tests build dumps with it.
std::string encodeRouteMessage(const RouteMessage& m);

// The routing-table dump seam.
using RouteDumpFn = std::function<Result<std::string>()>;
// This machine's table (Linux: main table over netlink, in the calling thread's
// network namespace). The lowest-metric default route of each family is the
// primary one; every other default route is marked interface-scoped.
Result<std::string> dumpRoutes();

}  // namespace vesk::platform
