/*
 * Runs a throwaway certificate authority and a one-thread HTTPS server on loopback with OpenSSL. A
 * CertAuthority signs itself and writes its PEM to disk, and HttpsServer asks it for a leaf
 * certificate, loads that into an SSL_CTX and starts a thread in serve(). That thread accepts one
 * connection at a time and passes it to handle(), which reads a request, records it under mu_,
 * calls the handler and writes the answer. The destructor sets stopping_ and writes to the wake
 * pipe, which ends both the accept wait and a stalled response, then joins before closing what the
 * thread used.
 */
#include "desktopupdate/https_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <cctype>
#include <fstream>
#include <stdexcept>

namespace vesk::desktopupdate::testing {

namespace {

// The caller owns the returned key and must free it with EVP_PKEY_free.
EVP_PKEY* newKey() {
  EVP_PKEY* k = EVP_EC_gen("P-256");
  if (!k) throw std::runtime_error("EC keygen");
  return k;
}

// The subject and issuer in the context feed values such as "hash" and "keyid:always", so the
// certificate's public key must be set before this is called. X509_add_ext stores its own copy,
// hence the free at the end.
void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) throw std::runtime_error("x509 extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Returns an unsigned certificate owned by the caller, who adds extensions and then signs, since
// the signature covers them. With a null issuer the subject name is also the issuer name, which
// makes a root.
X509* makeCert(EVP_PKEY* key, const std::string& cn, X509* issuer, long serial) {
  X509* c = X509_new();
  // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Starting an hour in the past tolerates small clock differences; the certificate ends 24 hours
  // from now.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  return c;
}

std::string pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, c);
  char* data = nullptr;
  // The pointer refers to memory inside the BIO, so the text is copied out before BIO_free.
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  // The null cipher writes the key unencrypted, so it can be read back without a passphrase.
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

// Loops until all of the data is written and gives up on the first failure. Empty data returns
// true without calling SSL_write.
bool writeAllSSL(SSL* ssl, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    int n = SSL_write(ssl, data.data() + off, static_cast<int>(data.size() - off));
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. Both free functions accept null, so a
// half-built authority is released properly when the constructor throws.
struct TestCA {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~TestCA() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

CertAuthority::CertAuthority(const std::string& dir, const std::string& name) : ca_(std::make_unique<TestCA>()) {
  ca_->key = newKey();
  ca_->cert = makeCert(ca_->key, name, nullptr, 1);
  addExt(ca_->cert, ca_->cert, NID_basic_constraints, "critical,CA:TRUE");
  addExt(ca_->cert, ca_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Leaves issued later copy this identifier through "keyid:always", so it has to be on the root.
  addExt(ca_->cert, ca_->cert, NID_subject_key_identifier, "hash");
  X509_sign(ca_->cert, ca_->key, EVP_sha256());
  caFile_ = dir + "/" + name + ".pem";
  // The temporary stream closes at the end of the statement, so the file is complete when the
  // constructor returns.
  std::ofstream(caFile_) << pem(ca_->cert);
}

// Must stay in this file, because destroying the unique_ptr needs the full TestCA type.
CertAuthority::~CertAuthority() = default;

// The list must not be empty, since its first name becomes the CN. The serial is shared by all
// authorities in the process and starts at 100, away from the root's 1.
std::pair<std::string, std::string> CertAuthority::issue(const std::vector<std::string>& names) const {
  static std::atomic<long> serial{100};
  EVP_PKEY* key = newKey();
  X509* c = makeCert(key, names.front(), ca_->cert, serial++);
  std::string san;
  // Two names a.test and b.test give "DNS:a.test,DNS:b.test".
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  addExt(c, ca_->cert, NID_subject_alt_name, san.c_str());
  addExt(c, ca_->cert, NID_ext_key_usage, "serverAuth");
  addExt(c, ca_->cert, NID_authority_key_identifier, "keyid:always");
  X509_sign(c, ca_->key, EVP_sha256());
  auto out = std::make_pair(pem(c), pem(key));
  X509_free(c);
  EVP_PKEY_free(key);
  return out;
}

HttpsServer::HttpsServer(const CertAuthority& ca, const std::vector<std::string>& names, Handler handler)
    : handler_(std::move(handler)) {
  // A client may hang up mid-body (that is what some tests check); the write
  // must fail, not kill the test program.
  ::signal(SIGPIPE, SIG_IGN);
  auto [certPem, keyPem] = ca.issue(names);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  // The context takes its own references, so the local certificate and key can be freed below.
  if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) {
    throw std::runtime_error("server certificate");
  }
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(cb);
  BIO_free(kb);
  ctx_ = ctx;

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 16) != 0) {
    throw std::runtime_error("listen");
  }
  // The address was bound with port 0, so the kernel picked a free port, which is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Started last, because serve() uses the context, the socket and the pipe at once.
  thread_ = std::thread([this] { serve(); });
}

HttpsServer::~HttpsServer() {
  // Set before the wake byte is written, so a handler thread woken from a stall already sees it
  // and skips the body.
  stopping_ = true;
  (void)!::write(wakeFd_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<HttpRequest> HttpsServer::requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

std::string HttpsServer::connectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

void HttpsServer::serve() {
  while (!stopping_) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    // There is no timeout, so an idle server sleeps until a client or the wake pipe stirs it. An
    // interrupted poll just tries again.
    if (::poll(fds, 2, -1) < 0) continue;
    // Checked before accepting, so a connection waiting at shutdown is not picked up.
    if (fds[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Counted before the TLS handshake, so a client that rejects the certificate still adds one.
    ++connections_;
    handle(fd);
    ::close(fd);
  }
}

void HttpsServer::handle(int fd) {
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
  SSL_set_fd(ssl, fd);
  // Five seconds per blocking socket read or write keeps a silent client from holding the only
  // server thread, and the destructor's join, for good.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (SSL_accept(ssl) != 1) {
    SSL_free(ssl);
    return;
  }
  std::string head;
  char buf[4096];
  // Reads up to the blank line that ends the headers, or until about 64 KiB. A request body is not
  // parsed.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  HttpRequest req;
  size_t lineEnd = head.find("\r\n");
  std::string first = head.substr(0, lineEnd);
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the method is "GET" and the path "/a".
  auto sp1 = first.find(' ');
  auto sp2 = first.find(' ', sp1 + 1);
  if (sp1 != std::string::npos && sp2 != std::string::npos) {
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos || e == pos) break;
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header keeps its last value.
      req.headers[name] = value;
    }
    pos = e + 2;
  }
  {
    // The lock is released before the handler runs, so a handler may call requests() without
    // deadlock. Recording first also means a client that has its answer finds its request listed.
    std::lock_guard lk(mu_);
    requests_.push_back(req);
  }
  HttpResponse resp = handler_(req);
  std::string out = "HTTP/1.1 " + std::to_string(resp.status) + " X\r\n";
  for (const auto& [k, v] : resp.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(resp.body.size()) + "\r\nConnection: close\r\n\r\n";
  bool sent = writeAllSSL(ssl, out);
  if (sent && resp.stall.count() > 0) {
    // The wake byte is never read from the pipe, so it ends this wait early and still stops
    // serve() afterwards.
    pollfd p{wakeFd_[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(resp.stall.count()));
  }
  if (sent && !stopping_) sent = writeAllSSL(ssl, resp.body);
  // Skipped after a failed write, since OpenSSL does not allow a shutdown on a connection with a
  // fatal error.
  if (sent) SSL_shutdown(ssl);
  SSL_free(ssl);
}

}  // namespace vesk::desktopupdate::testing
