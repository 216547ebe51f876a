// SOCKS5 wire rules the relay checks (RFC 1928, RFC 1929), free of any socket:
// header lengths, the UDP ASSOCIATE exchange and client datagrams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::core {

// Internal error texts; they only ever end a connection and are never shown.
inline constexpr std::string_view kErrBadGreeting = "bad SOCKS greeting";
inline constexpr std::string_view kErrAuthRequired = "SOCKS authentication required";
inline constexpr std::string_view kErrBadAuth = "bad SOCKS auth";
inline constexpr std::string_view kErrBadPassword = "bad SOCKS password";
inline constexpr std::string_view kErrAuthFailed = "SOCKS authentication failed";
inline constexpr std::string_view kErrBadRequest = "bad SOCKS request";
inline constexpr std::string_view kErrEmptyDomain = "empty SOCKS domain";
inline constexpr std::string_view kErrBadAddress = "bad SOCKS address";
inline constexpr std::string_view kErrSuperseded = "association superseded";
inline constexpr std::string_view kErrAuthUnavailable = "auth unavailable";
inline constexpr std::string_view kErrAssocAuthFailed = "auth failed";
inline constexpr std::string_view kErrAssocUnavailable = "UDP association unavailable";
inline constexpr std::string_view kErrNonlocal = "nonlocal UDP association";

// The sentinel for one of the texts above (tag and text are the same).
Error socksError(std::string_view text);

// Total length of a SOCKS5 request or reply whose first bytes are `head`: it needs
// at least 4 bytes, and 5 when the address is a domain name. Returns 0 when more
// bytes are needed to tell.
Result<size_t> socksHeaderLength(std::string_view head);

// socksHeader over bytes already in memory: the header at the start of `data`,
// or an error (an Eof error when `data` ends inside it).
Result<std::string> socksHeaderFrom(std::string_view data);

// The UDP ASSOCIATE request the relay sends to a core.
inline constexpr char kUdpAssociateRequest[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
// The reply that tells the client its association's port on 127.0.0.1.
std::string udpAssociateReply(uint16_t port);

// Whether a client datagram may be forwarded: at least 4 bytes, zero reserved
// bytes and no fragment number.
bool socksDatagramAcceptable(std::string_view dgram);

// Checks of a core's UDP ASSOCIATE reply; on success the relay address.
struct SocksRelayAddress {
  uint32_t ipv4 = 0;  // host order
  uint16_t port = 0;
};
Result<SocksRelayAddress> checkAssociateReply(std::string_view reply);

}  // namespace vesk::core
