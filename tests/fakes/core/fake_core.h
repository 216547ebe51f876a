// A scriptable stand-in for an Xray core behind the relay: a SOCKS5 inbound with
// username/password authentication, CONNECT and UDP ASSOCIATE, and a DNS port
// answering over UDP and TCP. It runs on its own Asio loop thread and tags every
// answer with its name, so a test can tell which core a byte went through.
#pragma once

#include <asio.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace vesk::core::testing {

struct FakeCoreOptions {
  std::string name = "A";
  std::string user = "u";
  std::string pass = "p";
  uint8_t method = 2;                // method the greeting answer selects
  uint32_t relayAddress = 0x7f000001;  // what UDP ASSOCIATE names (host order)
  bool dnsAnswers = true;            // false: take DNS queries and never answer
  bool dnsWrongId = false;           // answer with another identifier
  bool connectHolds = false;         // CONNECT: reply, then only hold (no greeting text)
  bool connectSilent = false;        // CONNECT: never reply, and keep the connection open even
                                     // after the client's side has ended
  int udpDelayMs = 0;                // UDP echo answers this late
  int dnsSlowMs = 0;                 // DNS queries whose body starts with "slow" are answered this late
};

class FakeCore {
 public:
  explicit FakeCore(FakeCoreOptions o = {});
  ~FakeCore();

  uint16_t socksPort() const { return socksPort_; }
  uint16_t dnsPort() const { return dnsPort_; }
  int connections() const { return conns_.load(); }       // SOCKS connections accepted
  int openConnections() const { return open_.load(); }    // of them, still open
  int authOK() const { return authOK_.load(); }           // successful authentications
  int associations() const { return assocs_.load(); }
  int dnsQueries() const { return dnsQueries_.load(); }
  // Answers every DNS query taken while dnsAnswers was false (once).
  void releaseDNS();
  // Closes every open SOCKS connection from the core's side.
  void dropAll();
  // Takes the UDP relay port away (datagrams to it are refused) and gives the
  // same port back.
  void closeRelayUdp();
  void reopenRelayUdp();

  struct impl;

 private:
  FakeCoreOptions o_;
  std::unique_ptr<impl> d_;
  uint16_t socksPort_ = 0;
  uint16_t dnsPort_ = 0;
  std::atomic<int> conns_{0}, open_{0}, authOK_{0}, assocs_{0}, dnsQueries_{0};
  std::thread loop_;
  friend struct impl;
};

}  // namespace vesk::core::testing
