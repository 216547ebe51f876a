// The relay against scriptable cores: life cycle, the SOCKS5 pass-through and its
// refusals, switching, the datagram paths and the slot limits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "common/format.h"
#include "fakes/core/fake_core.h"
#include "core/relay/local_relay.h"
#include "core/relay/relay_dgram.h"
#include "core/relay/relay_socks.h"
#include "core/relay/socks_client.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using testing::FakeCore;
using testing::FakeCoreOptions;
using testing::Fd;

// Waits up to two seconds for cond.
template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 2s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::unique_ptr<localRelay> relayFor(const FakeCore& c) {
  auto r = newLocalRelay({c.socksPort(), c.dnsPort()});
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : nullptr;
}

// A CONNECT through the relay with the core's account; the open stream.
Fd connectThrough(localRelay& r, const std::string& user = "u", const std::string& pass = "p", int rcvbuf = 0) {
  Fd s = testing::dialTCP(r.ports().first, rcvbuf);
  std::string rep = testing::socksRequest(s.v, user, pass, testing::connectIPv4(0x7f000001, 9));
  if (rep.size() != 10 || rep[1] != 0) return Fd();
  return s;
}

// ---------------------------------------------------------------- life cycle

TEST(LocalRelay, GenerationsAndSnapshot) {
  FakeCore a, b;
  auto r = relayFor(a);
  ASSERT_TRUE(r);
  auto s = r->snapshot();
  EXPECT_EQ(s.generation, 1u);
  EXPECT_FALSE(s.closed);
  EXPECT_EQ(s.backend, (relayBackend{a.socksPort(), a.dnsPort()}));
  r->commit({b.socksPort(), b.dnsPort()});
  EXPECT_EQ(r->snapshot().generation, 2u);
  r->commit({a.socksPort(), a.dnsPort()});
  s = r->snapshot();
  EXPECT_EQ(s.generation, 3u);
  EXPECT_EQ(s.backend, (relayBackend{a.socksPort(), a.dnsPort()}));
  auto h = r->health();
  EXPECT_TRUE(h.locked);
  EXPECT_EQ(h.generation, 3u);

  r->close();
  r->close();  // nothing the second time
  r->commit({b.socksPort(), b.dnsPort()});
  r->spliceStreams(false);  // nothing either: the loop is gone
  s = r->snapshot();
  EXPECT_TRUE(s.closed);
  EXPECT_EQ(s.generation, 3u) << "commit after close must do nothing";
  EXPECT_EQ(s.backend.socks, a.socksPort());
  EXPECT_EQ(r->tasks(), 0);
  close(static_cast<localRelay*>(nullptr));  // an absent relay is fine
}

TEST(LocalRelay, DNSEntryOwnsOnePortForTCPAndUDP) {
  FakeCore a;
  auto r = relayFor(a);
  auto [socks, dns] = r->ports();
  EXPECT_NE(socks, dns);
  EXPECT_EQ(loopback(dns), strf("127.0.0.1:%d", dns));
  EXPECT_TRUE(testing::dialTCP(dns));
  Fd u(::socket(AF_INET, SOCK_DGRAM, 0));
  auto addr = testing::loopAddr(dns);
  EXPECT_NE(::bind(u.v, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "UDP side of the DNS port is free";
  EXPECT_EQ(errno, EADDRINUSE);
}

TEST(LocalRelay, TransientLocalChannelError) {
  struct Row {
    Error err;
    bool transient;
  };
  const Row rows[] = {
      {Error::fromErrno(EMFILE, "accept"), true},
      {errorf("relay SOCKS TCP: %w", Error::fromErrno(EMFILE, "socket")), true},
      {errorf("outer: %w", errorf("relay DNS UDP: %w", Error::fromErrno(EADDRINUSE))), true},
      {Error::fromErrno(ENFILE), true},
      {Error::fromErrno(ENOBUFS), true},
      {Error::fromErrno(ENOMEM), true},
      {Error::fromErrno(EACCES, "bind"), false},
      {errorf("relay SOCKS TCP: %w", Error::fromErrno(EACCES)), false},
      {Error("Too many open files"), false},  // the text alone proves nothing
  };
  for (const auto& r : rows) EXPECT_EQ(transientLocalChannelError(r.err), r.transient) << r.err.message();
}

// ---------------------------------------------------------------- listeners

struct ListenCounts {
  int tcp = 0;
  int udp = 0;
};

TEST(LocalRelay, ListenRelayDNSRetriesOnlyWhileThePortIsTaken) {
  struct Row {
    const char* name;
    int failures;     // UDP failures before success
    int errnoValue;   // of those failures
    bool ok;
    int udpCalls;
  };
  const Row rows[] = {
      {"first try", 0, EADDRINUSE, true, 1},
      {"in use 19 times", 19, EADDRINUSE, true, 20},
      {"in use 20 times", 20, EADDRINUSE, false, 20},
      {"other error", 1, EACCES, false, 1},
  };
  for (const auto& row : rows) {
    asio::io_context io;
    ListenCounts n;
    RelayListenTCP tcp = [&](asio::io_context& io) {
      ++n.tcp;
      return listenLoopbackTCP(io);
    };
    RelayListenUDP udp = [&](asio::io_context& io, uint16_t port) -> Result<asio::ip::udp::socket> {
      if (n.udp++ < row.failures) return fail(Error::fromErrno(row.errnoValue, "bind"));
      return listenLoopbackUDP(io, port);
    };
    auto got = listenRelayDNS(io, tcp, udp);
    EXPECT_EQ(got.has_value(), row.ok) << row.name;
    EXPECT_EQ(n.udp, row.udpCalls) << row.name;
    EXPECT_EQ(n.tcp, row.udpCalls) << row.name << ": one TCP listener per attempt";
    if (got) {
      EXPECT_EQ(got->first.local_endpoint().port(), got->second.local_endpoint().port()) << row.name;
    } else {
      EXPECT_TRUE(got.error().message().starts_with("relay DNS UDP: ")) << got.error().message();
      EXPECT_TRUE(got.error().hasErrno(row.errnoValue)) << row.name;
    }
  }
}

TEST(LocalRelay, ListenFailuresAreWrapped) {
  int fds = testing::openFds();
  int calls = 0;
  auto failAt = [&](int which) {
    return [&, which](asio::io_context& io) -> Result<asio::ip::tcp::acceptor> {
      if (++calls == which) return fail(Error::fromErrno(EMFILE, "socket"));
      return listenLoopbackTCP(io);
    };
  };
  auto r1 = newLocalRelayUsing({1, 2}, failAt(1), listenLoopbackUDP);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "relay SOCKS TCP: socket: Too many open files");
  EXPECT_TRUE(transientLocalChannelError(r1.error()));
  calls = 0;
  auto r2 = newLocalRelayUsing({1, 2}, failAt(2), listenLoopbackUDP);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "relay DNS TCP: socket: Too many open files");
  EXPECT_EQ(testing::openFds(), fds) << "a failed start must leave no descriptor behind";
}

// ---------------------------------------------------------------- SOCKS streams

// Both ways of moving bulk bytes: through kernel pipes, and the copy through
// buffers that platforms without splice use. The client stops reading for a
// while, so the relay meets a full destination and must wait for room.
TEST(LocalRelay, ConnectStreamAndHalfClose) {
  for (bool splice : {true, false}) {
    SCOPED_TRACE(splice ? "splice" : "copy");
    FakeCore a;
    auto r = relayFor(a);
    r->spliceStreams(splice);
    Fd s = connectThrough(*r, "u", "p", 32 << 10);
    ASSERT_TRUE(s);
    EXPECT_EQ(testing::readN(s.v, 2), "A\n");
    std::string big(16 << 20, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 23);
    std::thread writer([&] {
      testing::sendAll(s.v, big);
      // The client is done talking; the core's answer must still come back.
      ::shutdown(s.v, SHUT_WR);
    });
    std::this_thread::sleep_for(200ms);
    // A limit against a hang only: under the sanitizers on a busy machine the
    // 16 MiB echo alone can take several seconds.
    auto rest = testing::readToEnd(s.v, 60s);
    writer.join();
    ASSERT_TRUE(rest.has_value()) << "stream did not end";
    EXPECT_EQ(rest->size(), big.size() + 5);
    EXPECT_TRUE(*rest == big + "A-end") << "echo or the core's goodbye after the half-close was lost";
    EXPECT_TRUE(eventually([&] { return r->health().connections == 0 && r->health().slots == 0; }));
  }
}

// Loopback has no bottleneck to pace for: both of the relay's sockets of a stream
// must send without a pacing congestion control, whatever the system default.
TEST(LocalRelay, StreamSocketsAreNotPaced) {
  std::string fallback;
  std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> fallback;
  if (fallback == "reno") GTEST_SKIP() << "the system default is already reno";
  FakeCore a;
  auto r = relayFor(a);
  Fd s = connectThrough(*r);
  ASSERT_TRUE(s);
  auto portOf = [](int f, bool peer) -> int {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int rc = peer ? ::getpeername(f, reinterpret_cast<sockaddr*>(&sa), &len)
                  : ::getsockname(f, reinterpret_cast<sockaddr*>(&sa), &len);
    return rc == 0 && sa.sin_family == AF_INET ? ntohs(sa.sin_port) : -1;
  };
  std::vector<std::string> clientSide, coreSide;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int f = std::atoi(e.path().filename().c_str());
    char cc[16] = {};
    socklen_t len = sizeof cc - 1;
    if (::getsockopt(f, IPPROTO_TCP, TCP_CONGESTION, cc, &len) != 0) continue;
    if (portOf(f, false) == r->ports().first && portOf(f, true) > 0) clientSide.emplace_back(cc);
    if (portOf(f, true) == a.socksPort()) coreSide.emplace_back(cc);
  }
  EXPECT_EQ(clientSide, std::vector<std::string>{"reno"}) << "the accepted client socket";
  EXPECT_EQ(coreSide, std::vector<std::string>{"reno"}) << "the socket towards the core";
}

TEST(LocalRelay, ConnectWithIPv6AndDomainRequests) {
  FakeCore a;
  auto r = relayFor(a);
  std::string v6{5, 1, 0, 4};
  v6 += std::string(15, '\0') + std::string{1} + std::string{0, 80};
  std::string name{5, 1, 0, 3, 11};
  name += "example.com";
  name += std::string{0, 80};
  for (const auto& req : {v6, name}) {
    Fd s = testing::dialTCP(r->ports().first);
    std::string rep = testing::socksRequest(s.v, "u", "p", req);
    ASSERT_EQ(rep.size(), 10u);
    EXPECT_EQ(rep[1], 0);
    EXPECT_EQ(testing::readN(s.v, 2), "A\n");
  }
}

// Each client breaks a rule; none of them may get a byte the core did not send,
// and each is disconnected.
TEST(LocalRelay, RefusedNegotiations) {
  struct Row {
    const char* name;
    std::string send;        // the client's bytes, all at once
    uint8_t coreMethod;      // what the core selects
    std::string expect;      // exactly what the client receives before the end
  };
  std::string auth = testing::authBlock("u", "p");
  std::string bind{5, 2, 0, 1, 127, 0, 0, 1, 0, 80};
  const Row rows[] = {
      {"no methods", std::string{5, 0}, 2, ""},
      {"version 4", std::string{4, 1, 0, 0, 80, 127, 0, 0, 1, 0}, 2, ""},
      {"core without auth", testing::greeting(), 0, std::string{5, 0}},
      {"wrong password", testing::greeting() + testing::authBlock("u", "bad"), 2, std::string{5, 2, 1, 1}},
      {"empty user", testing::greeting() + std::string{1, 0, 1, 'p'}, 2, std::string{5, 2}},
      {"empty password", testing::greeting() + std::string{1, 1, 'u', 0}, 2, std::string{5, 2}},
      {"auth version 5", testing::greeting() + std::string{5, 1, 'u', 1, 'p'}, 2, std::string{5, 2}},
      {"empty domain", testing::greeting() + auth + std::string{5, 1, 0, 3, 0, 0, 80}, 2, std::string{5, 2, 1, 0}},
      {"bad address type", testing::greeting() + auth + std::string{5, 1, 0, 9, 0, 0, 80}, 2,
       std::string{5, 2, 1, 0}},
      {"reserved byte", testing::greeting() + auth + std::string{5, 1, 7, 1, 127, 0, 0, 1, 0, 80}, 2,
       std::string{5, 2, 1, 0}},
      {"request version", testing::greeting() + auth + std::string{4, 1, 0, 1, 127, 0, 0, 1, 0, 80}, 2,
       std::string{5, 2, 1, 0}},
      {"BIND", testing::greeting() + auth + bind, 2, std::string{5, 2, 1, 0}},
  };
  for (const auto& row : rows) {
    FakeCoreOptions o;
    o.method = row.coreMethod;
    FakeCore core(o);
    auto r = relayFor(core);
    Fd s = testing::dialTCP(r->ports().first);
    ASSERT_TRUE(testing::sendAll(s.v, row.send)) << row.name;
    auto got = testing::readToEnd(s.v);
    ASSERT_TRUE(got.has_value()) << row.name << ": connection left open";
    EXPECT_EQ(*got, row.expect) << row.name;
    EXPECT_TRUE(eventually([&] { return r->health().connections == 0; })) << row.name;
    EXPECT_TRUE(eventually([&] { return core.openConnections() == 0; })) << row.name << ": core side left open";
  }
}

TEST(LocalRelay, UnreachableCoreClosesTheClient) {
  uint16_t closedPort;
  {
    FakeCore gone;  // its port is free again once it is gone
    closedPort = gone.socksPort();
  }
  auto r = newLocalRelay({closedPort, closedPort});
  ASSERT_TRUE(r);
  Fd s = testing::dialTCP((*r)->ports().first);
  ASSERT_TRUE(testing::sendAll(s.v, testing::greeting()));
  auto got = testing::readToEnd(s.v, 3s);
  ASSERT_TRUE(got.has_value()) << "client left open with no core";
  EXPECT_EQ(*got, "");
  EXPECT_TRUE(eventually([&] { return (*r)->health().slots == 0 && (*r)->health().connections == 0; }));
}

// A core whose accept queue is full drops every new handshake, so a dial to it
// neither succeeds nor fails: the relay must give up on it after two seconds.
TEST(LocalRelay, SilentCoreIsGivenUpAfterTheDialLimit) {
  Fd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto a = testing::loopAddr(0);
  ASSERT_EQ(::bind(full.v, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(full.v, 0), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(full.v, reinterpret_cast<sockaddr*>(&a), &len), 0);
  uint16_t port = ntohs(a.sin_port);
  Fd queued = testing::dialTCP(port);  // fills the queue; nothing ever accepts it
  ASSERT_TRUE(queued);

  auto r = newLocalRelay({port, port});
  ASSERT_TRUE(r);
  auto start = std::chrono::steady_clock::now();
  Fd s = testing::dialTCP((*r)->ports().first);
  ASSERT_TRUE(testing::sendAll(s.v, testing::greeting()));
  // Sooner than the five seconds a negotiation may take.
  auto got = testing::readToEnd(s.v, 4s);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.has_value()) << "client left open with a silent core";
  EXPECT_EQ(*got, "");
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 3500ms);
  EXPECT_TRUE(eventually([&] { return (*r)->health().slots == 0 && (*r)->health().connections == 0; }));
}

TEST(SocksHeader, Lengths) {
  struct Row {
    std::string head;
    size_t len;  // 0: needs more
    const char* err;
  };
  const Row rows[] = {
      {std::string{5, 1, 0}, 0, nullptr},
      {std::string{5, 1, 0, 1}, 10, nullptr},
      {std::string{5, 1, 0, 4}, 22, nullptr},
      {std::string{5, 1, 0, 3}, 0, nullptr},
      {std::string{5, 1, 0, 3, 7}, 14, nullptr},
      {std::string{5, 1, 0, 3, char(255)}, 262, nullptr},
      {std::string{5, 1, 0, 3, 0}, 0, "empty SOCKS domain"},
      {std::string{5, 1, 0, 2}, 0, "bad SOCKS address"},
      {std::string{5, 1, 0, 0}, 0, "bad SOCKS address"},
  };
  for (const auto& r : rows) {
    auto got = socksHeaderLength(r.head);
    if (r.err) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.err);
      EXPECT_TRUE(got.error().is(r.err));
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, r.len);
    }
  }
  auto whole = socksHeaderFrom(std::string{5, 0, 0, 1, 127, 0, 0, 1, 1, 2, 99});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, (std::string{5, 0, 0, 1, 127, 0, 0, 1, 1, 2}));
  auto cut = socksHeaderFrom(std::string{5, 0, 0, 1, 127});
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().has(ErrKind::Eof));
}

TEST(SocksDatagram, AssociateRepliesAndDatagramChecks) {
  EXPECT_EQ(udpAssociateReply(0x1234), (std::string{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34}));
  auto ok = checkAssociateReply(std::string{5, 0, 0, 1, 127, 0, 0, 1, 0x12, 0x34});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->port, 0x1234);
  EXPECT_EQ(ok->ipv4, 0x7f000001u);
  struct Row {
    std::string reply;
    const char* err;
  };
  const Row rows[] = {
      {std::string{5, 0, 0, 1, char(192), 0, 2, 1, 0, 80}, "nonlocal UDP association"},
      {std::string{5, 0, 0, 1, 0, 0, 0, 0, 0, 80}, "nonlocal UDP association"},
      {std::string{5, 1, 0, 1, 127, 0, 0, 1, 0, 80}, "UDP association unavailable"},
      {std::string{5, 0, 0, 3, 1, 'a', 0, 80}, "UDP association unavailable"},
      {std::string{4, 0, 0, 1, 127, 0, 0, 1, 0, 80}, "UDP association unavailable"},
  };
  for (const auto& r : rows) {
    auto got = checkAssociateReply(r.reply);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), r.err);
  }
  EXPECT_TRUE(socksDatagramAcceptable(std::string{0, 0, 0, 1}));
  EXPECT_FALSE(socksDatagramAcceptable(std::string{0, 0, 1, 1}));  // a fragment
  EXPECT_FALSE(socksDatagramAcceptable(std::string{0, 1, 0, 1}));  // reserved bytes
  EXPECT_FALSE(socksDatagramAcceptable(std::string{0, 0, 0}));
}

// ---------------------------------------------------------------- switching

TEST(LocalRelay, CommitClosesStreamsAndNewOnesReachTheNewCore) {
  FakeCore a({.name = "A"}), b({.name = "B"});
  auto r = relayFor(a);
  Fd s = connectThrough(*r);
  ASSERT_TRUE(s);
  EXPECT_EQ(testing::readN(s.v, 2), "A\n");
  Fd dnsTcp = testing::dialTCP(r->ports().second);
  EXPECT_EQ(testing::readN(dnsTcp.v, 2), "A:");

  r->commit({b.socksPort(), b.dnsPort()});
  auto rest = testing::readToEnd(s.v);
  ASSERT_TRUE(rest.has_value()) << "a stream of the old generation stayed open";
  EXPECT_TRUE(testing::readToEnd(dnsTcp.v).has_value()) << "a DNS stream of the old generation stayed open";
  EXPECT_TRUE(eventually([&] { return a.openConnections() == 0; }));

  Fd s2 = connectThrough(*r);
  ASSERT_TRUE(s2);
  EXPECT_EQ(testing::readN(s2.v, 2), "B\n");
  EXPECT_EQ(r->snapshot().generation, 2u);
}

// ---------------------------------------------------------------- UDP associations

struct AssocClient {
  Fd ctl;
  Fd udp;
  uint16_t relayPort = 0;
};

AssocClient associate(localRelay& r) {
  AssocClient c;
  c.ctl = testing::dialTCP(r.ports().first);
  std::string rep = testing::socksRequest(c.ctl.v, "u", "p", std::string{5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  if (rep.size() != 10 || rep[1] != 0 || rep[3] != 1 || uint8_t(rep[4]) != 127) return {};
  c.relayPort = uint16_t(uint8_t(rep[8]) << 8 | uint8_t(rep[9]));
  c.udp = testing::udpSocket();
  return c;
}

std::string dgram(const std::string& payload, uint8_t frag = 0) {
  return testing::dgramHeader(0x7f000001, 53, frag) + payload;
}

TEST(LocalRelay, AssociationForwardsAndFilters) {
  FakeCore a;
  auto r = relayFor(a);
  auto c = associate(*r);
  ASSERT_TRUE(c.ctl);
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("one")));
  auto got = testing::recvDgram(c.udp.v);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dgram("A|one"));

  // A fragment is dropped, the association stays.
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("frag", 1)));
  EXPECT_FALSE(testing::recvDgram(c.udp.v, 200ms));
  // Another local port is not the peer.
  Fd other = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(other.v, c.relayPort, dgram("intruder")));
  EXPECT_FALSE(testing::recvDgram(other.v, 200ms));
  EXPECT_FALSE(testing::recvDgram(c.udp.v, 50ms));
  // Too short, or reserved bytes set.
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, std::string{0, 0, 0}));
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, std::string{1, 0, 0, 1, 127, 0, 0, 1, 0, 53, 'x'}));
  EXPECT_FALSE(testing::recvDgram(c.udp.v, 200ms));

  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("two")));
  got = testing::recvDgram(c.udp.v);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dgram("A|two"));
  EXPECT_EQ(a.associations(), 1);

  // The association lives as long as the client's control connection.
  c.ctl.reset();
  EXPECT_TRUE(eventually([&] { return r->health().connections == 0 && r->health().slots == 0; }));
  EXPECT_TRUE(eventually([&] { return a.openConnections() == 0; }));
}

// The core's UDP port is gone for a moment: the refusal of the datagram sent
// meanwhile must not leave the association sending into a backend whose replies
// nobody reads. Once the port is back, the next datagrams get answers.
TEST(LocalRelay, AssociationRecoversAfterTheCoreRefusesADatagram) {
  FakeCore a;
  auto r = relayFor(a);
  auto c = associate(*r);
  ASSERT_TRUE(c.ctl);
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("before")));
  ASSERT_EQ(testing::recvDgram(c.udp.v), dgram("A|before"));

  a.closeRelayUdp();
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("refused")));
  EXPECT_FALSE(testing::recvDgram(c.udp.v, 300ms));
  a.reopenRelayUdp();

  // One datagram may be lost to the rebind; after that every one is answered.
  std::optional<std::string> got;
  for (int i = 0; i < 3 && !got; ++i) {
    ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("after")));
    got = testing::recvDgram(c.udp.v, 1000ms);
  }
  ASSERT_TRUE(got) << "replies of the association are no longer read";
  EXPECT_EQ(*got, dgram("A|after"));
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("again")));
  EXPECT_EQ(testing::recvDgram(c.udp.v), dgram("A|again"));
}

// Datagrams that arrive together are read and sent together: a burst keeps its
// order both ways, and the bad datagrams in it are dropped one by one.
TEST(LocalRelay, AssociationBurstsKeepOrderAndDropOnlyTheBadOnes) {
  FakeCore a;
  auto r = relayFor(a);
  auto c = associate(*r);
  ASSERT_TRUE(c.ctl);
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("first")));  // makes c.udp the peer
  ASSERT_EQ(testing::recvDgram(c.udp.v), dgram("A|first"));
  Fd other = testing::udpSocket();
  std::vector<std::string> want;
  for (int i = 0; i < 50; ++i) {
    std::string p = "n" + std::to_string(i);
    if (i % 7 == 3) {
      ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram(p, 1)));
    } else if (i % 7 == 5) {
      ASSERT_TRUE(testing::sendTo(other.v, c.relayPort, dgram(p)));
    } else {
      ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram(p)));
      want.push_back(dgram("A|" + p));
    }
  }
  std::vector<std::string> got;
  while (auto d = testing::recvDgram(c.udp.v, got.size() < want.size() ? 3000ms : 200ms)) got.push_back(*d);
  EXPECT_EQ(got, want);
  EXPECT_FALSE(testing::recvDgram(other.v, 10ms));
}

TEST(LocalRelay, AssociationRebindsAfterCommitAndDropsOldReplies) {
  FakeCore a({.name = "A", .udpDelayMs = 300}), b({.name = "B"});
  auto r = relayFor(a);
  auto c = associate(*r);
  ASSERT_TRUE(c.ctl);
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("late")));  // A answers in 300 ms
  ASSERT_TRUE(eventually([&] { return a.associations() == 1; }));
  std::this_thread::sleep_for(50ms);
  r->commit({b.socksPort(), b.dnsPort()});

  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("fresh")));
  auto got = testing::recvDgram(c.udp.v);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, dgram("B|fresh"));
  EXPECT_EQ(b.associations(), 1) << "the new core got its own association";
  EXPECT_EQ(b.authOK(), 1) << "the saved account was replayed at the new core";
  EXPECT_FALSE(testing::recvDgram(c.udp.v, 500ms)) << "a reply of the old core reached the client";
  EXPECT_TRUE(eventually([&] { return a.openConnections() == 0; })) << "old core's association left open";
  // The client's control connection and port survived the switch.
  EXPECT_FALSE(testing::readable(c.ctl.v, 0ms));
}

TEST(LocalRelay, AssociationWithNonLocalRelayAddressFails) {
  FakeCore a({.relayAddress = 0xc0000201});  // 192.0.2.1
  auto r = relayFor(a);
  Fd s = testing::dialTCP(r->ports().first);
  std::string rep = testing::socksRequest(s.v, "u", "p", std::string{5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(rep, "") << "no reply may reach the client";
  EXPECT_TRUE(testing::readToEnd(s.v).has_value());
  EXPECT_TRUE(eventually([&] { return r->health().connections == 0 && r->health().slots == 0; }));
}

// ---------------------------------------------------------------- DNS

std::string dnsQuery(uint16_t id, const std::string& body = "query-body") {
  std::string q{char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  return q + body;
}

TEST(LocalRelay, DNSOverUDPAndTCP) {
  FakeCore a;
  auto r = relayFor(a);
  Fd u = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(0x1234)));
  auto ans = testing::recvDgram(u.v);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->substr(0, 2), "\x12\x34");
  EXPECT_EQ(ans->back(), 'A');

  // Eleven bytes are no DNS message: ignored before they reach the core.
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(1).substr(0, 11)));
  EXPECT_FALSE(testing::recvDgram(u.v, 200ms));
  EXPECT_EQ(a.dnsQueries(), 1);

  Fd t = testing::dialTCP(r->ports().second);
  ASSERT_TRUE(testing::sendAll(t.v, std::string("\x00\x05hello", 7)));
  EXPECT_EQ(testing::readN(t.v, 9), std::string("A:\x00\x05hello", 9));
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 1; }));
  t.reset();
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }));
}

// Queries travel to the core under identifiers of the relay's choosing: clients
// that happen to use the same identifier at the same time each get their own answer.
TEST(LocalRelay, DNSClientsWithTheSameIdentifierGetTheirOwnAnswers) {
  FakeCore a;
  auto r = relayFor(a);
  Fd u1 = testing::udpSocket(), u2 = testing::udpSocket();
  auto answerTo = [](std::string q) {
    q[2] = char(q[2] | 0x80);  // the fake core's answer: the question flagged, then its name
    return q + "A";
  };
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(testing::sendTo(u1.v, r->ports().second, dnsQuery(0x4242, "first")));
    ASSERT_TRUE(testing::sendTo(u2.v, r->ports().second, dnsQuery(0x4242, "second")));
    auto a1 = testing::recvDgram(u1.v), a2 = testing::recvDgram(u2.v);
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(*a1, answerTo(dnsQuery(0x4242, "first"))) << "round " << round;
    EXPECT_EQ(*a2, answerTo(dnsQuery(0x4242, "second"))) << "round " << round;
  }
  EXPECT_EQ(a.dnsQueries(), 6);
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }));
}

TEST(LocalRelay, DNSBurstsFromSeveralClientsAnswerEachQueryOnce) {
  FakeCore a;
  auto r = relayFor(a);
  Fd u1 = testing::udpSocket(), u2 = testing::udpSocket();
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(testing::sendTo(u1.v, r->ports().second, dnsQuery(uint16_t(i), "one")));
    if (i % 9 == 4) {
      ASSERT_TRUE(testing::sendTo(u2.v, r->ports().second, dnsQuery(1).substr(0, 11)));
    }
    ASSERT_TRUE(testing::sendTo(u2.v, r->ports().second, dnsQuery(uint16_t(i), "two")));
  }
  for (auto* u : {&u1, &u2}) {
    std::set<uint16_t> ids;
    while (auto d = testing::recvDgram(u->v, ids.size() < 40 ? 3000ms : 200ms)) {
      ASSERT_GE(d->size(), 12u);
      EXPECT_EQ(d->substr(d->size() - 4), u == &u1 ? "oneA" : "twoA");
      EXPECT_TRUE(ids.insert(uint16_t(uint8_t((*d)[0]) << 8 | uint8_t((*d)[1]))).second) << "answered twice";
    }
    EXPECT_EQ(ids.size(), 40u);
    if (!ids.empty()) {
      EXPECT_EQ(*ids.rbegin(), 39);
    }
  }
  EXPECT_EQ(a.dnsQueries(), 80);
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }));
}

// A core that never answers cannot keep the DNS slots: unanswered queries give
// them back after their time limit.
TEST(LocalRelay, UnansweredDNSQueriesGiveTheirSlotsBack) {
  FakeCore a({.dnsAnswers = false});
  auto r = relayFor(a);
  Fd u = testing::udpSocket();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(uint16_t(i))));
  ASSERT_TRUE(eventually([&] { return r->health().dnsSlots == 3; }));
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }, 12s));
  EXPECT_FALSE(testing::recvDgram(u.v, 10ms));
}

TEST(LocalRelay, DNSAnswerWithAnotherIdentifierIsDropped) {
  FakeCore a({.dnsWrongId = true});
  auto r = relayFor(a);
  Fd u = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(0x4242)));
  EXPECT_FALSE(testing::recvDgram(u.v, 300ms));
  EXPECT_EQ(a.dnsQueries(), 1);
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }));
}

// A query in flight at a switch is asked again at the new core: the client gets
// the new core's answer under its own identifier, once, and never the old one's.
TEST(LocalRelay, DNSQueriesInFlightAtCommitAreAskedAgainAtTheNewCore) {
  FakeCore a({.name = "A", .dnsAnswers = false}), b({.name = "B"});
  auto r = relayFor(a);
  Fd u = testing::udpSocket();
  const uint16_t ids[] = {7, 0x0107, 0xfffe};
  for (uint16_t id : ids) ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(id)));
  ASSERT_TRUE(eventually([&] { return a.dnsQueries() == 3; }));
  r->commit({b.socksPort(), b.dnsPort()});
  std::set<uint16_t> seen;
  for (int i = 0; i < 3; ++i) {
    auto ans = testing::recvDgram(u.v);
    ASSERT_TRUE(ans) << "a query in flight at the commit was not answered";
    ASSERT_GE(ans->size(), 12u);
    const uint16_t id = uint16_t(uint8_t((*ans)[0]) << 8 | uint8_t((*ans)[1]));
    std::string want = dnsQuery(id);
    want[2] = char(want[2] | 0x80);
    EXPECT_EQ(*ans, want + "B") << "not the new core's answer to the query";
    seen.insert(id);
  }
  EXPECT_EQ(seen, std::set<uint16_t>(std::begin(ids), std::end(ids)));
  EXPECT_EQ(b.dnsQueries(), 3);
  a.releaseDNS();
  EXPECT_FALSE(testing::recvDgram(u.v, 300ms)) << "an answer of the old core, or a second answer, reached the client";
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }));
}

// Pointed back before the new core answered: asked again at the first core, and
// only its answer counts.
TEST(LocalRelay, DNSAnswerAfterCommitIsDropped) {
  FakeCore a({.name = "A", .dnsAnswers = false}), b({.name = "B", .dnsAnswers = false}), c({.name = "C"});
  auto r = relayFor(a);
  Fd u = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(7)));
  ASSERT_TRUE(eventually([&] { return a.dnsQueries() == 1; }));
  r->commit({b.socksPort(), b.dnsPort()});
  ASSERT_TRUE(eventually([&] { return b.dnsQueries() == 1; }));
  r->commit({c.socksPort(), c.dnsPort()});
  a.releaseDNS();
  b.releaseDNS();
  auto ans = testing::recvDgram(u.v);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->back(), 'C');
  EXPECT_FALSE(testing::recvDgram(u.v, 300ms)) << "an answer of an old core reached the client";
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(8)));
  ans = testing::recvDgram(u.v);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->back(), 'C');
}

TEST(LocalRelay, DNSSlotsLimitExchangesInFlight) {
  FakeCore a({.dnsAnswers = false});
  auto r = relayFor(a);
  Fd u = testing::udpSocket();
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(uint16_t(i))));
  ASSERT_TRUE(eventually([&] { return a.dnsQueries() == 256; }));
  EXPECT_EQ(r->health().dnsSlots, 256);
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(999)));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(a.dnsQueries(), 256) << "the 257th exchange was not dropped";
  a.releaseDNS();
  int answers = 0;
  while (testing::recvDgram(u.v, 300ms)) ++answers;
  EXPECT_EQ(answers, 256);
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }));
}

// ---------------------------------------------------------------- limits

struct FdLimit {
  rlimit saved{};
  explicit FdLimit(rlim_t want) {
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit l = saved;
    l.rlim_cur = std::min(want, l.rlim_max);
    setrlimit(RLIMIT_NOFILE, &l);
  }
  ~FdLimit() { setrlimit(RLIMIT_NOFILE, &saved); }
};

TEST(LocalRelay, SlotLimitRefusesThe4097thClientAtOnce) {
  FdLimit raise(20000);
  rlimit l{};
  getrlimit(RLIMIT_NOFILE, &l);
  if (l.rlim_cur < 16800) GTEST_SKIP() << "needs 16800 descriptors, have " << l.rlim_cur;
  FakeCore a({.connectHolds = true});
  auto r = relayFor(a);
  // Each client sends its whole negotiation at once; the replies are read after.
  std::vector<Fd> clients;
  clients.reserve(4096);
  std::string all = testing::greeting() + testing::authBlock("u", "p") + testing::connectIPv4(0x7f000001, 9);
  for (int i = 0; i < 4096; ++i) {
    clients.push_back(testing::dialTCP(r->ports().first));
    ASSERT_TRUE(clients.back()) << "client " << i;
    ASSERT_TRUE(testing::sendAll(clients.back().v, all));
  }
  for (auto& c : clients) ASSERT_EQ(testing::readN(c.v, 14), (std::string{5, 2, 1, 0, 5, 0, 0, 1, 127, 0, 0, 1, 0, 0}));
  EXPECT_EQ(r->health().slots, 4096);
  Fd extra = testing::dialTCP(r->ports().first);
  ASSERT_TRUE(extra);
  auto got = testing::readToEnd(extra.v, 2s);
  ASSERT_TRUE(got.has_value()) << "the 4097th client was not closed";
  EXPECT_EQ(*got, "");
  EXPECT_EQ(a.connections(), 4096) << "the 4097th client reached the core";
  clients.pop_back();
  ASSERT_TRUE(eventually([&] { return r->health().slots == 4095; }));
  EXPECT_TRUE(connectThrough(*r)) << "a freed slot is usable again";
  r->close();
  EXPECT_EQ(r->tasks(), 0);
}

TEST(LocalRelay, AcceptBacksOffOnDescriptorExhaustion) {
  FakeCore a;
  auto r = relayFor(a);
  // Client sockets exist before the limit drops; connecting needs no new descriptor.
  std::vector<Fd> socks;
  for (int i = 0; i < 2; ++i) socks.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  {
    // The lowest free descriptor number becomes the limit: no new descriptor at all.
    int lowest = ::dup(0);
    ::close(lowest);
    FdLimit low{rlim_t(lowest)};
    // Another thread may have held a lower number for a moment while the limit was
    // read: take whatever is free below it, or the relay's accept would get it.
    std::vector<Fd> taken;
    for (int d; (d = ::dup(0)) >= 0;) taken.emplace_back(d);
    for (auto& s : socks) {
      auto addr = testing::loopAddr(r->ports().first);
      ASSERT_EQ(::connect(s.v, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    ASSERT_TRUE(eventually([&] { return r->health().acceptErrors >= 2; }));
    // Backing off, not spinning: 5, 10, 20, 40, 80 ms... leave room for a handful.
    std::this_thread::sleep_for(300ms);
    EXPECT_LE(r->health().acceptErrors, 12u);
  }
  // Resources are back: the waiting clients are served after the back-off.
  for (auto& s : socks) {
    std::string rep = testing::socksRequest(s.v, "u", "p", testing::connectIPv4(0x7f000001, 9));
    ASSERT_EQ(rep.size(), 10u);
    EXPECT_EQ(testing::readN(s.v, 2), "A\n");
  }
}

// Any local process may open DNS-over-TCP connections and leave them idle. Each
// gets only the time a query needs to come in and be answered, so UDP DNS works
// again while that process still holds its end of every connection.
TEST(LocalRelay, IdleDNSOverTCPConnectionsGiveTheirSlotsBack) {
  FdLimit raise(4096);
  FakeCore a;
  auto r = relayFor(a);
  r->setLimits({.dnsStream = 4s});
  std::vector<Fd> idle;
  for (int i = 0; i < 256; ++i) {
    idle.push_back(testing::dialTCP(r->ports().second));
    ASSERT_TRUE(idle.back()) << i;
  }
  ASSERT_TRUE(eventually([&] { return r->health().dnsSlots == 256; }));
  Fd u = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(1)));
  EXPECT_FALSE(testing::recvDgram(u.v, 200ms)) << "a query was answered with every DNS slot taken";

  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots == 0; }, 8s));
  for (auto& c : idle) {
    auto got = testing::readToEnd(c.v, 1s);
    ASSERT_TRUE(got.has_value()) << "an idle connection was left open";
    EXPECT_EQ(*got, "A:");  // the fake core's greeting, then the end
  }
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(2)));
  auto ans = testing::recvDgram(u.v);
  ASSERT_TRUE(ans) << "UDP DNS still refused";
  EXPECT_EQ(ans->substr(0, 2), std::string("\x00\x02", 2));

  // An exchange within the limit is untouched, and the limit ends even a client
  // that trickles its query.
  Fd t = testing::dialTCP(r->ports().second);
  ASSERT_TRUE(testing::sendAll(t.v, std::string("\x00\x05hello", 7)));
  EXPECT_EQ(testing::readN(t.v, 9), std::string("A:\x00\x05hello", 9));
  Fd slow = testing::dialTCP(r->ports().second);
  auto start = std::chrono::steady_clock::now();
  bool ended = false;
  // A byte every quarter of a second, each one echoed by the fake core.
  for (int i = 0; i < 32 && !ended; ++i) {
    ended = !testing::sendAll(slow.v, "x") || testing::readToEnd(slow.v, 250ms).has_value();
  }
  EXPECT_TRUE(ended) << "a trickling client kept its connection";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
  EXPECT_TRUE(eventually([&] { return r->health().dnsSlots <= 1; }));
}

// A core that never answers a CONNECT and keeps its side open whatever happens:
// while the client waits, so does the relay; once the client has gone, the core's
// silence no longer holds the connection, its two descriptors or its slot.
TEST(LocalRelay, ClientGoneWhileTheCoreIsSilentReleasesEverything) {
  FdLimit raise(4096);
  FakeCore a({.connectSilent = true});
  auto r = relayFor(a);
  r->setLimits({.quietAfterEnd = 500ms});
  int before = testing::openFds();
  std::vector<Fd> clients;
  const std::string all = testing::greeting() + testing::authBlock("u", "p") + testing::connectIPv4(0x7f000001, 9);
  for (int i = 0; i < 200; ++i) {
    clients.push_back(testing::dialTCP(r->ports().first));
    ASSERT_TRUE(clients.back()) << i;
    ASSERT_TRUE(testing::sendAll(clients.back().v, all));
  }
  for (auto& c : clients) ASSERT_EQ(testing::readN(c.v, 4), (std::string{5, 2, 1, 0}));
  ASSERT_TRUE(eventually([&] { return a.openConnections() == 200 && r->health().slots == 200; }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(r->health().slots, 200) << "a waiting client lost its connection to a slow core";

  clients.clear();
  EXPECT_TRUE(eventually([&] { return r->health().slots == 0 && r->health().connections == 0; }, 5s));
  // Only the core's own 200 sockets are left.
  EXPECT_TRUE(eventually([&] { return testing::openFds() == before + 200; }, 5s)) << testing::openFds() - before;
  EXPECT_EQ(a.openConnections(), 200);

  // The other way round: the core has ended, the client stays silent and open.
  FakeCore b({.connectHolds = true});
  r->commit({b.socksPort(), b.dnsPort()});
  Fd c = testing::dialTCP(r->ports().first);
  ASSERT_EQ(testing::socksRequest(c.v, "u", "p", testing::connectIPv4(0x7f000001, 9)).size(), 10u);
  ASSERT_TRUE(eventually([&] { return b.openConnections() == 1; }));
  b.dropAll();
  auto got = testing::readToEnd(c.v, 2s);
  ASSERT_TRUE(got.has_value()) << "the core's end did not reach the client";
  EXPECT_TRUE(eventually([&] { return r->health().slots == 0 && r->health().connections == 0; }, 5s));
}

// ---------------------------------------------------------------- no leaks

TEST(LocalRelay, CloseEndsEveryTaskAndReleasesEveryDescriptor) {
  FakeCore a({.dnsAnswers = false});
  FakeCore b;
  int before = testing::openFds();
  auto r = relayFor(a);
  ASSERT_TRUE(r);
  Fd s = connectThrough(*r);
  ASSERT_TRUE(s);
  EXPECT_EQ(testing::readN(s.v, 2), "A\n");
  // A burst, so that the bulk path has had its buffers and pipes out.
  std::string burst(2 << 20, 'z');
  std::thread w([&] { testing::sendAll(s.v, burst); });
  EXPECT_EQ(testing::readN(s.v, burst.size()).size(), burst.size());
  w.join();
  auto c = associate(*r);
  ASSERT_TRUE(c.ctl);
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.relayPort, dgram("x")));
  ASSERT_TRUE(testing::recvDgram(c.udp.v));
  Fd u = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(u.v, r->ports().second, dnsQuery(3)));  // stays in flight
  Fd t = testing::dialTCP(r->ports().second);
  Fd half = testing::dialTCP(r->ports().first);  // mid-negotiation
  ASSERT_TRUE(testing::sendAll(half.v, std::string{5, 1}));
  ASSERT_TRUE(eventually([&] { return a.dnsQueries() == 1 && r->health().dnsSlots == 2; }));
  int clientFds = 6;  // s, c.ctl, c.udp, u, t, half
  EXPECT_GT(r->tasks(), 0);

  r->close();
  EXPECT_EQ(r->tasks(), 0);
  auto h = r->health();
  EXPECT_EQ(h.connections, 0u);
  EXPECT_EQ(h.slots, 0);
  EXPECT_EQ(h.dnsSlots, 0);
  // The scriptable core lives in this process too; it lets go of its sides of
  // the closed connections on its own thread, so its count settles a moment later.
  EXPECT_TRUE(eventually([&] { return testing::openFds() == before + clientFds; }))
      << "the relay kept descriptors after close: " << testing::openFds() << " open, " << before + clientFds
      << " expected";
  for (int f : {s.v, c.ctl.v, t.v, half.v}) EXPECT_TRUE(testing::readToEnd(f, 1s).has_value());
  r.reset();
  EXPECT_EQ(testing::openFds(), before + clientFds);
}

// ---------------------------------------------------------------- datagram batches

// Both ways of moving a batch: the platform's many-datagram calls and the call
// per datagram that platforms without them use.
class DatagramBatch : public ::testing::TestWithParam<bool> {};

TEST_P(DatagramBatch, ReceivesInBatchesWithSendersAndSendsToEachAddress) {
  using relaydetail::DatagramBatch;
  Fd in = testing::udpSocket(), a = testing::udpSocket(), b = testing::udpSocket();
  auto portOf = [](int s) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  };
  int big = 1 << 20;
  ::setsockopt(in.v, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  DatagramBatch batch(GetParam());
  EXPECT_EQ(batch.receive(in.v, true), 0) << "nothing waiting";

  // Sizes at both ends: an empty datagram and the largest one over IPv4.
  std::vector<std::string> sent;
  for (int i = 0; i < DatagramBatch::kCapacity + 4; ++i) {
    std::string d = i == 0 ? std::string() : i == 1 ? std::string(65507, 'x') : "d" + std::to_string(i);
    ASSERT_TRUE(testing::sendTo(i % 2 ? b.v : a.v, portOf(in.v), d));
    sent.push_back(d);
  }
  std::vector<std::pair<std::string, uint16_t>> got;
  for (int n; (n = batch.receive(in.v, true)) > 0;) {
    EXPECT_LE(n, DatagramBatch::kCapacity);
    for (int i = 0; i < n; ++i) {
      auto* sa = reinterpret_cast<sockaddr_in*>(&batch[i].addr);
      ASSERT_EQ(sa->sin_family, AF_INET);
      got.emplace_back(std::string(batch[i].data, batch[i].len), ntohs(sa->sin_port));
    }
  }
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(got[i].first, sent[i]) << i;
    EXPECT_EQ(got[i].second, portOf(i % 2 ? b.v : a.v)) << i;
  }

  // Addressed: each item to its own receiver, in the order of the items.
  for (int i = 0; i < 3; ++i) {
    std::string d = "to" + std::to_string(i);
    std::memcpy(batch[i].data, d.data(), d.size());
    batch[i].len = d.size();
    auto to = testing::loopAddr(portOf(i == 1 ? b.v : a.v));
    std::memcpy(&batch[i].addr, &to, sizeof to);
    batch[i].addrLen = sizeof to;
  }
  batch.swap(0, 2);
  ASSERT_EQ(batch.send(in.v, 3, true), 3);
  EXPECT_EQ(testing::recvDgram(a.v), "to2");
  EXPECT_EQ(testing::recvDgram(a.v), "to0");
  EXPECT_EQ(testing::recvDgram(b.v), "to1");

  // Connected: a refusal from the peer's missing port is the socket's failure.
  auto gone = testing::loopAddr(portOf(b.v));
  b.reset();
  ASSERT_EQ(::connect(in.v, reinterpret_cast<sockaddr*>(&gone), sizeof gone), 0);
  EXPECT_EQ(batch.send(in.v, 1, false), 1);
  EXPECT_TRUE(eventually([&] {
    errno = 0;
    return batch.receive(in.v, false) == -1 && errno == ECONNREFUSED;
  }));
}

INSTANTIATE_TEST_SUITE_P(Relay, DatagramBatch, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Batched" : "OneByOne"; });

}  // namespace
}  // namespace vesk::core
