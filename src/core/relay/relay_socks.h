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
#include "core/relay/socks_wire.h"

namespace vesk::core {

namespace relaydetail {
struct SocksNegotiation;
}

// The negotiation on live sockets, with a buffered read of the client side.
asio::awaitable<Status> socksHandshake(asio::ip::tcp::socket& client, asio::ip::tcp::socket& core,
                                       relaydetail::SocksNegotiation& out);
// Writes all of `bytes`.
asio::awaitable<Status> writePacket(asio::ip::tcp::socket& conn, std::string_view bytes);
// Reads one SOCKS5 request or reply from a socket, exactly its bytes.
asio::awaitable<Result<std::string>> socksHeader(asio::ip::tcp::socket& conn);

}  // namespace vesk::core
