/*
 * Builds and checks SOCKS5 messages held in memory. The length rule reads a header's opening
 * bytes, and the extraction below uses it to cut exactly one header from data that may run on past
 * it.
 */
#include "core/relay/socks_wire.h"

#include <algorithm>

namespace vesk::core {

Error socksError(std::string_view text) { return Error::sentinel(std::string(text), std::string(text)); }

Result<size_t> socksHeaderLength(std::string_view head) {
  if (head.size() < 4) return 0;
  switch (static_cast<uint8_t>(head[3])) {
    case 1:
      return 4 + 4 + 2;
    case 4:
      return 4 + 16 + 2;
    case 3: {
      if (head.size() < 5) return 0;
      uint8_t n = static_cast<uint8_t>(head[4]);
      if (n == 0) return fail(socksError(kErrEmptyDomain));
      // The length byte itself counts too: an 11-byte name gives 4 + 1 + 11 + 2 = 18.
      return 4 + 1 + size_t{n} + 2;
    }
    default:
      return fail(socksError(kErrBadAddress));
  }
}

Result<std::string> socksHeaderFrom(std::string_view data) {
  size_t have = std::min<size_t>(data.size(), 5);
  auto need = socksHeaderLength(data.substr(0, have));
  if (!need) return fail(need.error());
  if (*need == 0 || *need > data.size()) return fail(Error("unexpected EOF", ErrKind::Eof));
  return std::string(data.substr(0, *need));
}

std::string udpAssociateReply(uint16_t port) {
  // The brace list makes eight chars, zeros included. The port follows high byte first, so 8080
  // adds 0x1f 0x90.
  std::string r{5, 0, 0, 1, 127, 0, 0, 1};
  r.push_back(static_cast<char>(port >> 8));
  r.push_back(static_cast<char>(port & 0xff));
  return r;
}

bool socksDatagramAcceptable(std::string_view d) {
  return d.size() >= 4 && d[0] == 0 && d[1] == 0 && d[2] == 0;
}

Result<SocksRelayAddress> checkAssociateReply(std::string_view r) {
  // Ten bytes is the IPv4 form, so a domain or IPv6 reply fails here and the fixed offsets below
  // stay in range.
  if (r.size() != 10 || r[0] != 5 || r[1] != 0 || r[3] != 1) return fail(socksError(kErrAssocUnavailable));
  auto b = [&](size_t i) { return static_cast<uint8_t>(r[i]); };
  SocksRelayAddress a;
  a.ipv4 = uint32_t{b(4)} << 24 | uint32_t{b(5)} << 16 | uint32_t{b(6)} << 8 | b(7);
  a.port = static_cast<uint16_t>(b(8) << 8 | b(9));
  if (b(4) != 127) return fail(socksError(kErrNonlocal));
  return a;
}

}  // namespace vesk::core
