// One HTTP(S) exchange on libcurl, cancellable at any moment through a Context
// (the multi interface is woken with curl_multi_wakeup when the context ends).
// Every call makes its own connection and closes it: no pooling, no reuse, no
// proxy from the environment, HTTP/1.1 unless the transport lets TLS negotiate
// HTTP/2. Errors keep their classification (kinds and tags of common/error.h
// and platform/neterr.h) under any wrapping.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vesk::platform {

// A SOCKS5 proxy with user name/password authentication. Host names in URLs are
// handed to it unresolved; IP literals are sent as addresses.
struct SocksProxy {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string user;
  std::string password;
};

// How connections are made; shared by any number of concurrent requests.
struct HttpTransport {
  // Zero for both: no phase limits of our own, only libcurl's connect limit.
  Duration connectTimeout = std::chrono::seconds(8);  // TCP connect (to the proxy when one is set)
  Duration tlsTimeout = std::chrono::seconds(8);      // TLS handshake, after the connect
  std::optional<SocksProxy> socks;
  // Trust store: a PEM bundle; empty means the system's.
  std::string caFile;
  // Fixed name → address entries in libcurl's "host:port:address" form, for
  // fixtures that answer under a host name without any resolver.
  std::vector<std::string> resolve;
  // libcurl CONNECT_TO entries ("host:port:addr:port"): the request goes to
  // another place while the URL's name is still the one checked by TLS.
  std::vector<std::string> connectTo;
  // Refuse plain http:// URLs.
  bool httpsOnly = false;
  // Let TLS negotiate HTTP/2; otherwise HTTP/1.1 only.
  bool allowHttp2 = false;
  // Connect over this address family only (4 or 6), resolving names to it
  // alone; zero: either, as the resolver and happy eyeballs choose.
  int family = 0;
  // libcurl's receive buffer (bytes per body piece at most); zero: its default.
  long bufferSize = 0;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
struct HttpResponse;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  // Overall limit of the exchange, connect to last body byte; zero: none.
  Duration timeout{0};
  // Keep at most this many body bytes and stop reading there; zero: no cap.
  size_t maxBody = 0;
  // A 3xx reply with a Location fails with "redirect forbidden"; otherwise it is
  // returned as a response. Redirects are never followed.
  bool refuseRedirects = true;
  // Optional streaming sink; return false to stop reading. The body is then not kept.
  std::function<bool(std::string_view)> onBody;
  // Optional look at the final response head before any body byte is read;
  // return false to end the exchange there (the response is returned as it is).
  std::function<bool(const HttpResponse&)> onHead;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // of the final response, names as sent
  std::string body;     // up to maxBody
  bool truncated = false;
  // Set when reading the body failed after the headers had arrived.
  std::optional<Error> bodyErr;

  // First header of that name (case-insensitive), or empty.
  std::string header(std::string_view name) const;
};

// Performs the exchange. An error means no complete response head arrived: the
// caller's context ended (its error, wrapped), a connect/resolve/TLS/SOCKS
// failure, a time-out, or a refused redirect. Texts read like
// `Get "https://host/path": <cause>`.
Result<HttpResponse> httpDo(const Context& ctx, const HttpTransport& tr, const HttpRequest& req);

}  // namespace vesk::platform
