/*
 * Runs one blocking HTTP exchange on libcurl and returns either a response or an error classified
 * by the phase it failed in. httpDo configures a fresh handle and drives it in a loop, while the
 * curl callbacks record sockets, headers, body and early stops in one Exchange on its stack. The
 * loop uses that record to apply separate connect and TLS limits, and classify uses it to turn
 * curl's codes into tagged errors. Once the final response head has arrived, a later failure is
 * stored in the response as a body error instead of failing the call; a refused redirect is the
 * exception.
 */
#include "platform/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "common/format.h"
#include "platform/neterr.h"

namespace vesk::platform {

namespace {

void globalInit() {
  // Concurrent first callers wait here until the one initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Stripping the line ending as well turns the blank line that closes a response head into an
  // empty string, which onHeader tests for.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Every callback gets a pointer to this record, so it must outlive the curl handles: cleaning them
// up can still call onCloseSocket.
struct Exchange {
  const HttpRequest* req = nullptr;
  // Sockets curl opened for this exchange, to tell when the TCP connect (to the
  // server or the proxy) is done: curl's own timers only mark the end of the
  // whole connect chain, TLS included.
  std::vector<curl_socket_t> sockets;
  // Stays true once set, even after the socket has been closed.
  bool tcpConnected = false;
  HttpResponse resp;
  bool headersDone = false;
  bool stoppedByUs = false;    // the body cap or the sink ended the transfer
  bool redirectRefused = false;
};

int onSockopt(void* user, curl_socket_t fd, curlsocktype purpose) {
  auto* x = static_cast<Exchange*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN) x->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* x = static_cast<Exchange*>(user);
  // Forgotten before the close, because the system may give the same number to an unrelated socket
  // at once and anyConnected would then ask about that one.
  std::erase(x->sockets, fd);
  return ::close(fd);
}

bool anyConnected(Exchange& x) {
  if (x.tcpConnected) return true;
  for (curl_socket_t fd : x.sockets) {
    sockaddr_storage ss;
    socklen_t len = sizeof ss;
    // A socket has a peer only once its connect has succeeded; while a non-blocking connect is
    // pending this call fails.
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
      x.tcpConnected = true;
      break;
    }
  }
  return x.tcpConnected;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 1xx replies, only the last one counts).
    x->resp.headers.clear();
    size_t sp = line.find(' ');
    // "HTTP/1.1 204 No Content" and "HTTP/2 204" both give 204. A status line without a space
    // gives 0, which does not count as a final head below.
    x->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return len;
  }
  std::string t = trimmed(line);
  if (t.empty()) {
    // The blank line after a 1xx reply ends only an interim head, so the exchange keeps waiting
    // for the final one.
    if (x->resp.status >= 200) {
      x->headersDone = true;
      int s = x->resp.status;
      bool redirect = s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
      // A redirect status without a Location value leads nowhere and is delivered as an ordinary
      // response.
      if (redirect && x->req->refuseRedirects && !x->resp.header("Location").empty()) {
        x->redirectRefused = true;
        return 0;  // ends the transfer before any body is read
      }
      if (x->req->onHead && !x->req->onHead(x->resp)) {
        x->stoppedByUs = true;
        return 0;
      }
    }
    return len;
  }
  // Splitting at the first colon keeps later ones in the value, as in a Location holding a full
  // URL. Lines without a colon are ignored.
  size_t colon = t.find(':');
  if (colon != std::string::npos) x->resp.headers.emplace_back(t.substr(0, colon), trimmed(t.substr(colon + 1)));
  return len;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* x = static_cast<Exchange*>(user);
  size_t len = size * n;
  // With a sink the response's own body stays empty and the size cap does not apply; the sink ends
  // the transfer by returning false.
  if (x->req->onBody) {
    if (!x->req->onBody(std::string_view(data, len))) {
      x->stoppedByUs = true;
      return 0;
    }
    return len;
  }
  size_t cap = x->req->maxBody;
  // The stored body is always shorter than the cap here, so the subtraction below cannot wrap.
  // With a cap of 10 and 6 bytes stored, a 5-byte chunk adds 4 and stops. A chunk that exactly
  // reaches the cap also stops and marks the body truncated; a cap of 0 means no limit.
  if (cap && x->resp.body.size() + len >= cap) {
    x->resp.body.append(data, cap - x->resp.body.size());
    x->resp.truncated = true;
    x->stoppedByUs = true;
    return 0;  // stop reading: the rest is never needed
  }
  x->resp.body.append(data, len);
  return len;
}

// Gives host and port for error texts, filling in the scheme's default port: an https URL for host
// h without a port gives "h:443". An unparsable URL gives an empty string.
std::string hostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) out = host;
    if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) out += std::string(":") + port;
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

// What the connection had reached when it failed.
struct Phase {
  bool connected = false;     // TCP (to the server or the proxy) established
  bool tlsDone = false;
  bool https = false;
};

Phase phaseOf(CURL* e, Exchange& x, bool https) {
  Phase p;
  p.https = https;
  curl_off_t c = 0, a = 0;
  curl_easy_getinfo(e, CURLINFO_CONNECT_TIME_T, &c);
  curl_easy_getinfo(e, CURLINFO_APPCONNECT_TIME_T, &a);
  p.connected = c > 0 || anyConnected(x);
  // A received head proves that the handshake succeeded even if the timer reads zero.
  p.tlsDone = a > 0 || x.headersDone;
  return p;
}

// The message names the address being dialled and the tag marks the failure as one of connecting,
// for both curl's own errors and the loop's connect limit.
Error dialError(const std::string& target, Error cause) {
  return cause.wrap(strf("dial tcp %s: %s", target, cause.message())).setTag(std::string(neterr::kOpDial));
}

Error tlsError(std::string text, std::string_view tag) {
  Error e(std::move(text), ErrKind::TLS);
  if (!tag.empty()) e.setTag(std::string(tag));
  return e;
}

// Maps a failed transfer to an error kind and tag by combining curl's code, the system errno, the
// phase reached and, for TLS, the wording of the message. Call it before the easy handle is
// cleaned up, because it still queries that handle.
Error classify(CURLcode code, CURL* e, const char* errbuf, Exchange& x, const HttpTransport& tr,
               const std::string& url) {
  // The error buffer describes this particular failure; the generic text for the code is the
  // fallback when curl left the buffer empty.
  std::string detail = errbuf && *errbuf ? errbuf : curl_easy_strerror(code);
  long osErr = 0;
  curl_easy_getinfo(e, CURLINFO_OS_ERRNO, &osErr);
  bool https = url.rfind("https:", 0) == 0;
  Phase ph = phaseOf(e, x, https);
  // The TCP peer is the proxy when one is set, so socket errors name the proxy and not the
  // requested host.
  std::string target = tr.socks ? strf("%s:%d", tr.socks->host, tr.socks->port) : hostOf(url);

  // Tested before the code, since curl sees only a header callback that stopped the transfer and
  // reports a general write error.
  if (x.redirectRefused) return Error::sentinel(std::string(neterr::kRedirectForbidden), "redirect forbidden");

  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(strf("lookup %s: no such host", hostOf(url)), ErrKind::Resolve);
    case CURLE_COULDNT_CONNECT: {
      Error cause = osErr ? Error::fromErrno(int(osErr), "connect") : Error("connect: " + detail);
      return dialError(target, cause);
    }
    // Curl uses one code for every timeout, so the phase decides: no TCP connection is a dial
    // error, an unfinished handshake is a TLS timeout, and anything later is a wait for the
    // server.
    case CURLE_OPERATION_TIMEDOUT:
      if (!ph.connected) return dialError(target, Error::timeout("i/o timeout"));
      if (ph.https && !ph.tlsDone) return Error::timeout("net/http: TLS handshake timeout");
      return Error::timeout("Client.Timeout exceeded while awaiting headers");
    case CURLE_PEER_FAILED_VERIFICATION: {
      long verify = 0;
      curl_easy_getinfo(e, CURLINFO_SSL_VERIFYRESULT, &verify);
      // curl checks the name itself after OpenSSL accepted the chain and then
      // reports no specific verify code.
      if (detail.find("host name") != std::string::npos || detail.find("hostname") != std::string::npos)
        return tlsError("tls: certificate host name mismatch: " + detail, neterr::kTLSHostname);
      switch (verify) {
        case 0:  // the chain was fine: the name did not match
          return tlsError("tls: certificate host name mismatch: " + detail, neterr::kTLSHostname);
        case 2:   // unable to get issuer certificate
        case 18:  // self-signed leaf
        case 19:  // self-signed certificate in chain
        case 20:  // unable to get local issuer certificate
        case 21:  // unable to verify the first certificate
          return tlsError("x509: certificate signed by unknown authority: " + detail, neterr::kTLSUnknownAuthority);
        case 62:  // host name mismatch found by OpenSSL itself
          return tlsError("tls: certificate host name mismatch: " + detail, neterr::kTLSHostname);
        // Other chain problems land here, such as OpenSSL's code 10 for an expired certificate.
        default:
          return tlsError("x509: invalid certificate: " + detail, neterr::kTLSCertificate);
      }
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: {
      // A connection reset during the handshake is a network failure, so it is reported as a
      // failed read and not as a TLS error.
      if (osErr == ECONNRESET || osErr == EPIPE)
        return Error::fromErrno(int(osErr), "read").wrap(strf("read tcp %s: %s", target, std::strerror(int(osErr))))
            .setTag(std::string(neterr::kOpRead));
      std::string low = detail;
      std::transform(low.begin(), low.end(), low.begin(), ::tolower);
      // These OpenSSL messages appear when the peer's bytes are not TLS records, for instance when
      // a plain HTTP server answers on the port.
      if (low.find("wrong version number") != std::string::npos || low.find("http request") != std::string::npos ||
          low.find("record layer") != std::string::npos || low.find("packet length too long") != std::string::npos)
        return tlsError("tls: first record does not look like a TLS handshake: " + detail, neterr::kTLSRecordHeader);
      if (low.find("unexpected eof") != std::string::npos || low.find("ssl_error_syscall") != std::string::npos)
        return Error("tls handshake: EOF: " + detail, ErrKind::Eof);
      return tlsError("tls: handshake failure: " + detail, {});
    }
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE: {
      // Without a system error the stream simply ended too soon, for example before the announced
      // content length, and that counts as end of file.
      Error cause = osErr ? Error::fromErrno(int(osErr), "read") : Error("read: " + detail, ErrKind::Eof);
      return cause.wrap(strf("read tcp %s: %s", target, osErr ? std::strerror(int(osErr)) : detail))
          .setTag(std::string(neterr::kOpRead));
    }
    case CURLE_SEND_ERROR: {
      Error cause = osErr ? Error::fromErrno(int(osErr), "write") : Error("write: " + detail);
      return cause.wrap(strf("write tcp %s: %s", target, osErr ? std::strerror(int(osErr)) : detail))
          .setTag(std::string(neterr::kOpWrite));
    }
    case CURLE_GOT_NOTHING:
      return Error("EOF", ErrKind::Eof);
    // Curl reports failures of the SOCKS exchange under this one code; the actual reason has to be
    // fetched separately.
    case CURLE_PROXY: {
      long px = 0;
      curl_easy_getinfo(e, CURLINFO_PROXY_ERROR, &px);
      switch (px) {
        case CURLPX_USER_REJECTED:
        case CURLPX_NO_AUTH:
        case CURLPX_LONG_USER:
        case CURLPX_LONG_PASSWD:
        case CURLPX_SEND_AUTH:
        case CURLPX_RECV_AUTH:
          return Error(strf("socks connect tcp %s: username/password authentication failed", target))
              .setTag(std::string(neterr::kSocksAuth))
              .wrap(strf("socks connect tcp %s: username/password authentication failed", target))
              .setTag(std::string(neterr::kOpSocks));
        case CURLPX_RESOLVE_HOST:
          return Error(strf("lookup %s: no such host", hostOf(url)), ErrKind::Resolve);
        case CURLPX_REPLY_CONNECTION_REFUSED:
          // The refusal happened between the proxy and the destination, so there is no local errno
          // and the matching one is supplied here.
          return Error::fromErrno(ECONNREFUSED, "socks connect")
              .wrap(strf("socks connect tcp %s->%s: connection refused", target, hostOf(url)))
              .setTag(std::string(neterr::kOpSocks));
        default:
          if (osErr == ECONNRESET)
            return Error::fromErrno(int(osErr), "read").wrap(strf("read tcp %s: %s", target, std::strerror(int(osErr))))
                .setTag(std::string(neterr::kOpRead));
          return Error(strf("socks connect tcp %s->%s: %s", target, hostOf(url), detail))
              .setTag(std::string(neterr::kOpSocks));
      }
    }
    default:
      break;
  }
  return Error(detail);
}

// "GET" becomes "Get", the leading word of the error texts built by httpDo.
std::string methodWord(const std::string& m) {
  std::string w = m;
  for (size_t i = 0; i < w.size(); ++i) w[i] = char(i == 0 ? std::toupper(w[i]) : std::tolower(w[i]));
  return w;
}

long msOf(Duration d) {
  return long(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  // The first match wins, ignoring case. A missing header and an empty one both return an empty
  // string.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

// Blocks until the transfer ends, a limit passes or the context is cancelled. Success means that a
// final head arrived, so callers that need the whole body must also check bodyErr and truncated.
Result<HttpResponse> httpDo(const Context& ctx, const HttpTransport& tr, const HttpRequest& req) {
  globalInit();
  auto wrapUrl = [&](const Error& e) {
    return e.wrap(strf("%s %q: %s", methodWord(req.method), req.url, e.message()));
  };
  // A context that is already cancelled returns before any handle exists, so there is nothing to
  // release.
  if (auto e = ctx.err()) return fail(wrapUrl(*e));

  CURL* e = curl_easy_init();
  CURLM* m = curl_multi_init();
  if (!e || !m) {
    if (e) curl_easy_cleanup(e);
    if (m) curl_multi_cleanup(m);
    return fail(wrapUrl(Error("cannot create an HTTP client")));
  }
  Exchange x;
  x.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  curl_slist* connectTo = nullptr;
  const bool phaseLimits = tr.connectTimeout > Duration::zero() || tr.tlsTimeout > Duration::zero();
  // Curl keeps pointers to these lists instead of copying them, so they are freed only after the
  // easy handle is gone.
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  for (const auto& r : tr.resolve) resolve = curl_slist_append(resolve, r.c_str());

  for (const auto& c : tr.connectTo) connectTo = curl_slist_append(connectTo, c.c_str());

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, tr.httpsOnly ? "https" : "http,https");
  // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (!tr.allowHttp2) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
  // The exchange neither takes a pooled connection nor leaves one behind, so the recorded sockets
  // and timers describe this request alone.
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  // The TLS handshake has its own limit after the connect; curl's connect limit
  // covers both, our loop below tells the phases apart.
  if (phaseLimits) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, msOf(tr.connectTimeout + tr.tlsTimeout));
  if (tr.bufferSize > 0) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, tr.bufferSize);
  if (connectTo) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo);
  // Curl reads 0 as no limit, so a positive timeout under one millisecond is raised to 1.
  if (req.timeout > Duration::zero()) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, std::max(1L, msOf(req.timeout)));
  if (tr.socks) {
    // With socks5h the proxy resolves the host name, not this machine. Curl copies string options,
    // so this local may go out of scope.
    std::string proxy = strf("socks5h://%s:%d", tr.socks->host, tr.socks->port);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYUSERNAME, tr.socks->user.c_str());
    curl_easy_setopt(e, CURLOPT_PROXYPASSWORD, tr.socks->password.c_str());
  } else {
    // An empty proxy disables the environment's proxy variables too.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }
  if (!tr.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, tr.caFile.c_str());
    // Clears the default certificate directory so that it does not add roots beside the given
    // file.
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  if (resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  if (tr.family == 4) curl_easy_setopt(e, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V4));
  if (tr.family == 6) curl_easy_setopt(e, CURLOPT_IPRESOLVE, long(CURL_IPRESOLVE_V6));
  if (headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.method == "HEAD") {
    // Tells curl that no body follows; merely changing the method word would leave it waiting for
    // one.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // The explicit size lets bodies contain zero bytes and makes an empty POST send a length of 0.
    // The data is not copied, so the request must stay unchanged during the call.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, onSockopt);
  curl_easy_setopt(e, CURLOPT_SOCKOPTDATA, &x);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, &x);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &x);

  curl_multi_add_handle(m, e);
  // Cancellation may come from another thread, and curl_multi_wakeup may be called from there. It
  // interrupts the poll below, so the loop notices without waiting out its interval.
  auto reg = ctx.onDone([m] { curl_multi_wakeup(m); });

  const bool https = req.url.rfind("https:", 0) == 0;
  const TimePoint start = SteadyClock::now();
  // When the loop first saw the TCP connection; the TLS limit counts from here and not from the
  // start.
  std::optional<TimePoint> connectedAt;
  std::optional<Error> aborted;
  CURLcode code = CURLE_OK;
  bool finished = false;
  while (true) {
    int running = 0;
    curl_multi_perform(m, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        code = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (ctx.done()) {
      aborted = ctx.errOrCanceled();
      break;
    }
    if (!phaseLimits) {
      // Socket activity, curl's own timers or a cancellation end this wait early, so the second is
      // only an upper bound.
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
      continue;
    }
    TimePoint now = SteadyClock::now();
    Phase ph = phaseOf(e, x, https);
    // With limits of 5 s for connect and 10 s for TLS, curl itself would allow 15 s for both. This
    // check gives up at 5 s without a connection; one made at 2 s has until about 12 s to finish
    // its handshake.
    if (tr.connectTimeout > Duration::zero() && !ph.connected && now - start >= tr.connectTimeout) {
      std::string target = tr.socks ? strf("%s:%d", tr.socks->host, tr.socks->port) : hostOf(req.url);
      aborted = dialError(target, Error::timeout("i/o timeout"));
      break;
    }
    // Has to come before the TLS check, which dereferences this value as soon as the connection is
    // up.
    if (ph.connected && !connectedAt) connectedAt = now;
    if (tr.tlsTimeout > Duration::zero() && https && ph.connected && !ph.tlsDone &&
        now - *connectedAt >= tr.tlsTimeout) {
      aborted = Error::timeout("net/http: TLS handshake timeout");
      break;
    }
    // Wake up at least every 100 ms to watch the phase limits.
    curl_multi_poll(m, nullptr, 0, 100, nullptr);
  }
  // The callback uses the multi handle, so its registration is dropped before that handle is
  // cleaned up.
  reg.reset();
  // A write error that our own callback provoked is a wanted stop and counts as success. A refused
  // redirect does not set stoppedByUs, so it still goes through classify.
  if (!aborted && finished && code != CURLE_OK && !(x.stoppedByUs && code == CURLE_WRITE_ERROR)) {
    Error err = classify(code, e, errbuf, x, tr, req.url);
    // A refused redirect has a complete head too, but it must fail the call and not pass as a
    // response with a body error.
    if (x.headersDone && !x.redirectRefused) {
      x.resp.bodyErr = err;
    } else {
      aborted = err;
    }
  } else if (aborted && x.headersDone) {
    // The head arrived; only the body was cut short.
    x.resp.bodyErr = *aborted;
    aborted.reset();
  }
  // The easy handle leaves the multi handle before either is destroyed, and the lists go last
  // because the easy handle refers to them.
  curl_multi_remove_handle(m, e);
  curl_easy_cleanup(e);
  curl_multi_cleanup(m);
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_slist_free_all(connectTo);
  if (aborted) return fail(wrapUrl(*aborted));
  // Covers a transfer that ended without an error but never delivered a final head.
  if (!x.headersDone) return fail(wrapUrl(Error("EOF", ErrKind::Eof)));
  // A member of a local is not moved implicitly on return; without the move the whole body would
  // be copied.
  return std::move(x.resp);
}

}  // namespace vesk::platform
