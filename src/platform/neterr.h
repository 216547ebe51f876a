// Tags that network errors carry so callers can classify them after any amount
// of wrapping (Error::is). The error kinds (Resolve, TLS, Timeout, Canceled,
// Errno, Eof) say what failed; these tags add the operation that failed and,
// for TLS, the kind of certificate or record failure.
#pragma once

#include <string_view>

namespace vesk::neterr {

// The network operation an error belongs to.
inline constexpr std::string_view kOpDial = "net.op.dial";    // TCP connect (or to the proxy)
inline constexpr std::string_view kOpRead = "net.op.read";    // reading from an established connection
inline constexpr std::string_view kOpWrite = "net.op.write";  // writing to it
inline constexpr std::string_view kOpSocks = "net.op.socks";  // the SOCKS5 exchange with the proxy

// TLS failures (on errors of kind TLS).
inline constexpr std::string_view kTLSUnknownAuthority = "tls.unknown-authority";
inline constexpr std::string_view kTLSHostname = "tls.hostname";
inline constexpr std::string_view kTLSCertificate = "tls.certificate";  // invalid/expired/unusable
inline constexpr std::string_view kTLSRecordHeader = "tls.record-header";  // peer does not speak TLS

// SOCKS5 user name/password refused by the proxy.
inline constexpr std::string_view kSocksAuth = "socks.auth";
// A 3xx reply that the client's policy refused to follow.
inline constexpr std::string_view kRedirectForbidden = "http.redirect-forbidden";

}  // namespace vesk::neterr
