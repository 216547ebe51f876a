// Hostile SOCKS5 bytes against the relay's parsers: a request or reply header, a
// core's UDP ASSOCIATE reply and a client datagram. None may read beyond its
// input or accept what the protocol does not allow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/relay/socks_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto header = vesk::core::socksHeaderFrom(in);
  if (header) {
    auto len = vesk::core::socksHeaderLength(in.substr(0, 5));
    if (!len || *len != header->size() || header->size() > in.size() || in.substr(0, header->size()) != *header)
      std::abort();
  }
  auto reply = vesk::core::checkAssociateReply(in);
  if (reply && (size != 10 || data[4] != 127 || (reply->ipv4 >> 24) != 127)) std::abort();
  if (vesk::core::socksDatagramAcceptable(in) && (size < 4 || data[2] != 0)) std::abort();
  return 0;
}
