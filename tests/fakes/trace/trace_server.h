// A stand-in for the trace endpoint: an HTTPS server with a test CA that answers
// GET /cdn-cgi/trace with "ip=" the caller's source address and "loc=" the
// country configured for that address, plus the failure modes the probes must
// survive (hanging, error statuses, redirects, resets, plain HTTP, silence).
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::fakes {

struct CertPair {
  std::string certPem;
  std::string keyPem;
};

// A certificate authority made on the fly; its leaves carry the names given.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& certPem() const { return certPem_; }
  // A server certificate for these DNS names and IP addresses.
  CertPair issue(const std::vector<std::string>& dnsNames, const std::vector<std::string>& ips = {}) const;
  // A certificate signed by its own key (no CA knows it).
  static CertPair selfSigned(const std::vector<std::string>& dnsNames);
  // Writes the CA certificate into dir/ca.pem and returns the path.
  std::string writeCAFile(const std::string& dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPem_;
};

enum class TraceMode {
  Trace,         // 200 with the trace lines of the caller
  Body,          // 200 with a fixed body
  Status,        // the given status with an empty body
  Redirect,      // 302 to `location`
  Hang,          // read the request, never answer (until the client leaves)
  Reset,         // read the request, then reset the connection
  SilentAccept,  // accept TCP but never start TLS
  Plain,         // answer in plain HTTP to whatever arrives (no TLS)
};

struct TraceBehavior {
  TraceMode mode = TraceMode::Trace;
  int status = 200;
  std::string body;
  std::string location;
  std::map<std::string, std::string> locByIP;  // source address, or range "ADDR/BITS" → country
  std::string defaultLoc = "NL";
  std::chrono::milliseconds delay{0};  // before answering
};

class TraceServer {
 public:
  struct Options {
    std::string bindAddr = "127.0.0.1";
    int port = 0;
    CertPair cert;  // ignored in Plain mode
    TraceBehavior behavior;
  };
  explicit TraceServer(Options opt);  // aborts the test program when it cannot listen
  ~TraceServer();
  TraceServer(const TraceServer&) = delete;
  TraceServer& operator=(const TraceServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& host = "127.0.0.1", const std::string& path = "/cdn-cgi/trace") const;
  void setBehavior(TraceBehavior b);

  int connections() const { return connections_.load(); }
  int requests() const { return requests_.load(); }
  // Hanging exchanges that ended because the client went away.
  int abandoned() const { return abandoned_.load(); }
  // Headers of the last request (lower-case names), its request line and body.
  std::map<std::string, std::string> lastHeaders() const;
  std::string lastRequestLine() const;
  std::string lastBody() const;

  void stop();

 private:
  void acceptLoop();
  void serve(int fd, std::string peer);
  TraceBehavior behavior() const;

  Options opt_;
  void* sslCtx_ = nullptr;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> connections_{0}, requests_{0}, abandoned_{0};
  mutable std::mutex mu_;
  std::map<std::string, std::string> lastHeaders_;
  std::string lastRequestLine_, lastBody_;
  std::thread acceptor_;
  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Handler> handlers_;
  std::atomic<bool> stopped_{false};
};

}  // namespace vesk::fakes
