/*
 * Serves HTTP or HTTPS on a local socket, giving one configured answer or failure per connection,
 * and makes the certificates that the TLS side and its clients need. An accept thread hands each
 * connection to a handler thread, which copies the current behavior, does the handshake, reads one
 * request, records it and then answers, hangs or resets. The mutex guards the behavior, the
 * last-request fields and the handler list. An eventfd that is written once and never read wakes
 * every waiting thread at shutdown. Certificates are built unsigned, given issuer and extensions,
 * and signed last.
 */
#include "fakes/trace/trace_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace vesk::fakes {

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "trace fixture: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) die("key generation");
  return k;
}

// The memory that BIO_get_mem_data points at belongs to the BIO, so the text is copied into a
// string before the BIO is freed.
std::string pemOf(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

// With no cipher given, the key is written unencrypted and can be read back without a passphrase.
std::string pemOf(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, size_t(n));
  BIO_free(b);
  return s;
}

// `value` uses OpenSSL's configuration syntax, as in "critical,CA:FALSE". The "hash" key
// identifier is computed from the public key in `cert`, so that key must be set before this is
// called. X509_add_ext stores a copy, which is why the extension is freed here.
void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) die("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unfinished certificate that the caller owns: the issuer, the extensions and the
// signature are still to be added, the signature last because it covers the rest.
X509* newCert(EVP_PKEY* key, const std::string& cn) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 version 3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial a positive number of at most 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Starting an hour in the past tolerates a verifier whose clock is somewhat behind; the end lies
  // seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7 * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  return c;
}

std::string sanOf(const std::vector<std::string>& dns, const std::vector<std::string>& ips) {
  std::string san;
  for (const auto& d : dns) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& i : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + i;
  return san;
}

// Makes a fresh key and a server certificate for it. With a null issuer and issuer key the
// certificate names itself as issuer and is signed with its own key, which is how selfSigned()
// uses it.
CertPair leaf(EVP_PKEY* issuerKey, X509* issuer, const std::vector<std::string>& dns,
              const std::vector<std::string>& ips) {
  EVP_PKEY* key = newKey();
  // The common name is the first DNS name, else the first IP address, else "trace".
  std::string cn = dns.empty() ? (ips.empty() ? "trace" : ips[0]) : dns[0];
  X509* c = newCert(key, cn);
  X509* signer = issuer ? issuer : c;
  X509_set_issuer_name(c, X509_get_subject_name(signer));
  addExt(c, signer, NID_basic_constraints, "critical,CA:FALSE");
  addExt(c, signer, NID_ext_key_usage, "serverAuth");
  addExt(c, signer, NID_subject_key_identifier, "hash");
  std::string san = sanOf(dns, ips);
  if (!san.empty()) addExt(c, signer, NID_subject_alt_name, san);
  if (!X509_sign(c, issuerKey ? issuerKey : key, EVP_sha256())) die("sign");
  CertPair p{pemOf(c), pemOf(key)};
  X509_free(c);
  EVP_PKEY_free(key);
  return p;
}

std::string peerAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Whether `addr` lies in `range` ("ADDR/BITS", either family).
bool inRange(const std::string& addr, const std::string& range) {
  size_t slash = range.find('/');
  if (slash == std::string::npos) return false;
  int bits = std::atoi(range.c_str() + slash + 1);
  std::string base = range.substr(0, slash);
  // A colon marks IPv6. An address and a range of different families never match.
  int fam = base.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if ((addr.find(':') != std::string::npos ? AF_INET6 : AF_INET) != fam) return false;
  unsigned char a[16] = {}, b[16] = {};
  if (inet_pton(fam, addr.c_str(), a) != 1 || inet_pton(fam, base.c_str(), b) != 1) return false;
  int len = fam == AF_INET6 ? 128 : 32;
  if (bits < 0 || bits > len) return false;
  for (int i = 0; i < bits; ++i) {
    unsigned char m = (unsigned char)(0x80 >> (i % 8));
    if ((a[i / 8] & m) != (b[i / 8] & m)) return false;
  }
  return true;
}

// The country of a caller: its own address first, else the longest range that
// holds it ("ADDR/BITS" keys), else the default.
std::string locOf(const TraceBehavior& b, const std::string& peer) {
  // This is a comparison of text, so a key for a single address must be spelled as inet_ntop
  // prints it, for example "::1".
  if (auto it = b.locByIP.find(peer); it != b.locByIP.end()) return it->second;
  std::string loc = b.defaultLoc;
  int best = -1;
  for (const auto& [key, cc] : b.locByIP) {
    if (!inRange(peer, key)) continue;
    int bits = std::atoi(key.c_str() + key.find('/') + 1);
    if (bits > best) {
      best = bits;
      loc = cc;
    }
  }
  return loc;
}

// Waits for fd to become readable or the server to stop; false on stop.
bool waitReadable(int fd, int stopFd, int ms = -1) {
  pollfd p[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
  int r = ::poll(p, 2, ms);
  // A timeout or a poll error also counts as false, so callers treat those like a stop. A negative
  // `ms` waits without limit.
  if (r <= 0) return false;
  // The stop is checked first and wins even when fd has data as well.
  if (p[1].revents) return false;
  return true;
}

}  // namespace

struct TestCA::Impl {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Impl() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// The root is its own issuer, so its name, extensions and signature all come from the same
// certificate and key. The PEM text is taken after signing, since it must include the signature.
TestCA::TestCA() : impl_(std::make_unique<Impl>()) {
  impl_->key = newKey();
  impl_->cert = newCert(impl_->key, "VESK Test CA");
  X509_set_issuer_name(impl_->cert, X509_get_subject_name(impl_->cert));
  addExt(impl_->cert, impl_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(impl_->cert, impl_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  addExt(impl_->cert, impl_->cert, NID_subject_key_identifier, "hash");
  if (!X509_sign(impl_->cert, impl_->key, EVP_sha256())) die("sign CA");
  certPem_ = pemOf(impl_->cert);
}

// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
TestCA::~TestCA() = default;

CertPair TestCA::issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips) const {
  return leaf(impl_->key, impl_->cert, dnsNames, ips);
}

CertPair TestCA::selfSigned(const std::vector<std::string>& dnsNames) {
  return leaf(nullptr, nullptr, dnsNames, {"127.0.0.1"});
}

std::string TestCA::writeCAFile(const std::string& dir) const {
  std::string path = dir + "/ca.pem";
  // The temporary stream is closed at the end of this statement, so the file's contents are
  // flushed before the path is returned.
  std::ofstream(path) << certPem_;
  return path;
}

TraceServer::TraceServer(Options opt) : opt_(std::move(opt)) {
  // Clients hang up early on purpose (body caps, aborted races); a write to
  // them must fail, not kill the test program.
  ::signal(SIGPIPE, SIG_IGN);
  stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  // The context is made only here, and serve() decides by its presence whether to speak TLS; a
  // later setBehavior() does not create or remove it.
  if (opt_.behavior.mode != TraceMode::Plain) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(opt_.cert.certPem.data(), int(opt_.cert.certPem.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO* kb = BIO_new_mem_buf(opt_.cert.keyPem.data(), int(opt_.cert.keyPem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    // The certificate goes in first, so that OpenSSL refuses a key that does not belong to it. The
    // context takes its own references, and the local ones are released below.
    if (!cert || !key || SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
      die("server certificate");
    X509_free(cert);
    EVP_PKEY_free(key);
    sslCtx_ = ctx;
  }
  bool v6 = opt_.bindAddr.find(':') != std::string::npos;
  listenFd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(opt_.port));
    inet_pton(AF_INET6, opt_.bindAddr.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(opt_.port));
    inet_pton(AF_INET, opt_.bindAddr.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listenFd_, 64) != 0)
    die("listen");
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len);
  // With port 0 the kernel picks a free port, so the real number is read back from the bound
  // socket for port() and url().
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, because the loop uses the listening socket, the stop descriptor and the TLS
  // context at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

TraceServer::~TraceServer() {
  // The handlers must be joined before the context and the stop descriptor they use are released.
  stop();
  if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
  if (stopFd_ >= 0) ::close(stopFd_);
}

void TraceServer::stop() {
  // Only the first call does the work, so an explicit stop() followed by the destructor is fine.
  if (stopped_.exchange(true)) return;
  uint64_t one = 1;
  ssize_t n = ::write(stopFd_, &one, sizeof one);
  (void)n;
  // Once the acceptor has ended, no handler can be added and the list taken below is complete.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<Handler> hs;
  {
    std::lock_guard g(mu_);
    // The threads are moved out and joined without the lock, because a running handler may still
    // need it to read the behavior or record its request.
    hs.swap(handlers_);
  }
  for (auto& h : hs) h.thread.join();
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

std::string TraceServer::url(const std::string& host, const std::string& path) const {
  std::string scheme = opt_.behavior.mode == TraceMode::Plain ? "http" : "https";
  // An IPv6 host needs brackets to keep its colons apart from the port: "::1" becomes "[::1]".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + h + ":" + std::to_string(port_) + path;
}

void TraceServer::setBehavior(TraceBehavior b) {
  std::lock_guard g(mu_);
  opt_.behavior = std::move(b);
}

TraceBehavior TraceServer::behavior() const {
  std::lock_guard g(mu_);
  return opt_.behavior;
}

std::map<std::string, std::string> TraceServer::lastHeaders() const {
  std::lock_guard g(mu_);
  return lastHeaders_;
}

std::string TraceServer::lastRequestLine() const {
  std::lock_guard g(mu_);
  return lastRequestLine_;
}

std::string TraceServer::lastBody() const {
  std::lock_guard g(mu_);
  return lastBody_;
}

void TraceServer::acceptLoop() {
  while (true) {
    if (!waitReadable(listenFd_, stopFd_)) return;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    connections_++;
    std::string peer = peerAddr(ss);
    std::lock_guard g(mu_);
    // Finished handlers are joined as new ones come, so long runs (benchmarks)
    // do not pile up threads.
    std::erase_if(handlers_, [](Handler& h) {
      // `done` is set after serve() has returned, so this join waits only for a thread that no
      // longer needs the lock held here.
      if (!h.done->load()) return false;
      h.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    handlers_.push_back({std::thread([this, fd, peer, done] {
                           serve(fd, peer);
                           done->store(true);
                         }),
                         done});
  }
}

void TraceServer::serve(int fd, std::string peer) {
  // A copy for the whole connection: setBehavior() affects only connections whose handler gets
  // here afterwards.
  TraceBehavior b = behavior();
  SSL* ssl = nullptr;
  auto finish = [&](bool reset) {
    if (reset) {
      // Lingering for zero seconds makes close() send a reset instead of an orderly end. The TLS
      // shutdown is skipped too, so the client sees no polite goodbye.
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (ssl) {
      SSL_shutdown(ssl);
    }
    // SSL_set_fd leaves the descriptor in the caller's hands, so it is closed separately. Every
    // path through serve() must call finish exactly once.
    if (ssl) SSL_free(ssl);
    ::close(fd);
  };
  if (b.mode == TraceMode::SilentAccept) {
    // Hold the connection open without a word until the client gives up.
    char c;
    while (waitReadable(fd, stopFd_)) {
      // Whatever arrives, such as a TLS greeting, is read and dropped. Only a close or an error
      // from the client counts as abandoned; a server stop does not.
      if (::recv(fd, &c, 1, 0) <= 0) {
        abandoned_++;
        break;
      }
    }
    finish(false);
    return;
  }
  if (sslCtx_) {
    ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(ssl, fd);
    while (true) {
      int r = SSL_accept(ssl);
      if (r == 1) break;
      int e = SSL_get_error(ssl, r);
      if ((e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) && waitReadable(fd, stopFd_, 5000)) continue;
      // A failed handshake leaves the connection counted but no request.
      finish(false);
      return;
    }
  }
  auto rd = [&](char* buf, int n) -> int {
    if (ssl) {
      // Bytes already decrypted sit inside the SSL object where poll cannot see them, so waiting
      // on the socket then could stall. The result is -1 on stop or after ten seconds of silence.
      if (SSL_pending(ssl) == 0 && !waitReadable(fd, stopFd_, 10000)) return -1;
      return SSL_read(ssl, buf, n);
    }
    if (!waitReadable(fd, stopFd_, 10000)) return -1;
    return int(::recv(fd, buf, size_t(n), 0));
  };
  auto wr = [&](const std::string& s) {
    if (ssl) SSL_write(ssl, s.data(), int(s.size()));
    else (void)::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
  };
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    int n = rd(buf, sizeof buf);
    if (n <= 0) {
      finish(false);
      return;
    }
    req.append(buf, size_t(n));
    // 0x16 is the first byte of a TLS handshake record, which no HTTP method begins with.
    if (!ssl && !req.empty() && req[0] == 0x16) {
      // A TLS client on the plain port: answer as any web server would.
      wr("HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
      finish(false);
      return;
    }
  }
  // Counted before the body is read and before any delay, so a hanging or reset exchange counts
  // too.
  requests_++;
  std::map<std::string, std::string> hdrs;
  // Starts at the end of the request line. In "GET / HTTP/1.1", CRLF, "Host: a", CRLF, CRLF, pos
  // is 14 and next is 23, which gives the 7 characters "Host: a"; then next is pos + 2, the blank
  // line, and the loop ends. A repeated header keeps its last value.
  size_t pos = req.find("\r\n");
  while (pos != std::string::npos) {
    size_t next = req.find("\r\n", pos + 2);
    if (next == std::string::npos || next == pos + 2) break;
    std::string line = req.substr(pos + 2, next - pos - 2);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = line.substr(0, colon);
      for (auto& ch : k) ch = char(std::tolower(ch));
      size_t v = line.find_first_not_of(' ', colon + 1);
      hdrs[k] = v == std::string::npos ? "" : line.substr(v);
    }
    pos = next;
  }
  // Part of the body may have arrived together with the headers. The rest is read only as far as
  // Content-Length asks; if the client stops early, what came is kept.
  std::string body = req.substr(req.find("\r\n\r\n") + 4);
  size_t want = hdrs.count("content-length") ? size_t(std::atol(hdrs["content-length"].c_str())) : 0;
  while (body.size() < want && body.size() < 1 << 20) {
    int n = rd(buf, sizeof buf);
    if (n <= 0) break;
    body.append(buf, size_t(n));
  }
  {
    std::lock_guard g(mu_);
    // Recorded before the delay and the answer, so a client that has its response can already look
    // up its request.
    lastHeaders_ = hdrs;
    lastRequestLine_ = req.substr(0, req.find("\r\n"));
    lastBody_ = body;
  }
  if (b.delay.count() > 0) {
    // Sleeping on the stop descriptor lets stop() cut a long delay short.
    pollfd p{stopFd_, POLLIN, 0};
    ::poll(&p, 1, int(b.delay.count()));
  }
  // `extra` holds whole header lines, each with its own CRLF, as the redirect's Location does; the
  // blank line is added here.
  auto respond = [&](int status, const std::string& reason, const std::string& body, const std::string& extra) {
    wr("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\nContent-Length: " +
       std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body);
  };
  switch (b.mode) {
    case TraceMode::Trace:
    case TraceMode::Plain: {
      std::string loc = locOf(b, peer);
      // Only h, ip, uag and loc vary; the other lines are fixed text, whatever the connection
      // really used. A missing Host or User-Agent header gives an empty value.
      std::string body = "fl=29f1\nh=" + hdrs["host"] + "\nip=" + peer +
                         "\nts=1700000000.000\nvisit_scheme=https\nuag=" + hdrs["user-agent"] +
                         "\ncolo=AMS\nsliver=none\nhttp=http/1.1\nloc=" + loc + "\ntls=TLSv1.3\nsni=plaintext\nwarp=off\n";
      respond(200, "OK", body, "");
      break;
    }
    case TraceMode::Body:
      respond(200, "OK", b.body, "");
      break;
    case TraceMode::Status:
      respond(b.status, "Status", "", "");
      break;
    case TraceMode::Redirect:
      respond(302, "Found", "", "Location: " + b.location + "\r\n");
      break;
    case TraceMode::Hang: {
      // Wait for the client to give up (or the server to stop).
      while (waitReadable(fd, stopFd_)) {
        int n = ssl ? SSL_read(ssl, buf, sizeof buf) : int(::recv(fd, buf, sizeof buf, 0));
        if (n <= 0) {
          abandoned_++;
          break;
        }
      }
      break;
    }
    case TraceMode::Reset:
      // Returns right after, since the finish at the end would close the descriptor a second time.
      finish(true);
      return;
    case TraceMode::SilentAccept:
      break;
  }
  finish(false);
}

}  // namespace vesk::fakes
