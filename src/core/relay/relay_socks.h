// SOCKS5 wire pieces of the relay (RFC 1928, RFC 1929). The relay passes the
// adapter's negotiation through to the core byte for byte and only checks that
// each step keeps to the protocol; the core alone judges the credentials.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace vesk::core {

namespace relaydetail {
struct socksNegotiation;
}

// Internal error texts; they only ever end a connection and are never shown.
inline constexpr std::string_view errBadGreeting = "bad SOCKS greeting";
inline constexpr std::string_view errAuthRequired = "SOCKS authentication required";
inline constexpr std::string_view errBadAuth = "bad SOCKS auth";
inline constexpr std::string_view errBadPassword = "bad SOCKS password";
inline constexpr std::string_view errAuthFailed = "SOCKS authentication failed";
inline constexpr std::string_view errBadRequest = "bad SOCKS request";
inline constexpr std::string_view errEmptyDomain = "empty SOCKS domain";
inline constexpr std::string_view errBadAddress = "bad SOCKS address";
inline constexpr std::string_view errSuperseded = "association superseded";
inline constexpr std::string_view errAuthUnavailable = "auth unavailable";
inline constexpr std::string_view errAssocAuthFailed = "auth failed";
inline constexpr std::string_view errAssocUnavailable = "UDP association unavailable";
inline constexpr std::string_view errNonlocal = "nonlocal UDP association";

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
inline constexpr char udpAssociateRequest[10] = {5, 3, 0, 1, 0, 0, 0, 0, 0, 0};
// The reply that tells the client its association's port on 127.0.0.1.
std::string udpAssociateReply(uint16_t port);

// Whether a client datagram may be forwarded: at least 4 bytes, zero reserved
// bytes and no fragment number.
bool socksDatagramAcceptable(std::string_view dgram);

// Checks of a core's UDP ASSOCIATE reply; on success the relay address.
struct socksRelayAddress {
  uint32_t ipv4 = 0;  // host order
  uint16_t port = 0;
};
Result<socksRelayAddress> checkAssociateReply(std::string_view reply);

// The negotiation on live sockets, with a buffered read of the client side.
asio::awaitable<Status> socksHandshake(asio::ip::tcp::socket& client, asio::ip::tcp::socket& core,
                                       relaydetail::socksNegotiation& out);
// Writes all of `bytes`.
asio::awaitable<Status> writePacket(asio::ip::tcp::socket& conn, std::string_view bytes);
// Reads one SOCKS5 request or reply from a socket, exactly its bytes.
asio::awaitable<Result<std::string>> socksHeader(asio::ip::tcp::socket& conn);

}  // namespace vesk::core
