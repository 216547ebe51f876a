// A small HTTPS server on loopback for the update client tests, with a test CA
// made in-process. Handlers answer per request; the server records what it got.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::desktopupdate::testing {

struct TestCA;

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Sends the headers, then waits this long before the body.
  std::chrono::milliseconds stall{0};
};

// A certificate authority and the files a client needs to trust it.
class CertAuthority {
 public:
  CertAuthority(const std::string& dir, const std::string& name);
  ~CertAuthority();
  const std::string& caFile() const { return caFile_; }
  // PEM certificate and key for the given DNS names, signed by this CA.
  std::pair<std::string, std::string> issue(const std::vector<std::string>& names) const;

 private:
  std::unique_ptr<TestCA> ca_;
  std::string caFile_;
};

class HttpsServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;
  HttpsServer(const CertAuthority& ca, const std::vector<std::string>& names, Handler handler);
  ~HttpsServer();
  int port() const { return port_; }
  // TCP connections accepted so far.
  int connections() const { return connections_.load(); }
  std::vector<HttpRequest> requests() const;
  // "host:443:127.0.0.1:port" for libcurl's CONNECT_TO.
  std::string connectTo(const std::string& host) const;

 private:
  void serve();
  void handle(int fd);

  void* ctx_ = nullptr;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  int port_ = 0;
  Handler handler_;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

}  // namespace vesk::desktopupdate::testing
