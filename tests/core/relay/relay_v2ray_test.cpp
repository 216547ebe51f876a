// The relay in front of a real core (Debian's v2ray), the way the adapter uses it:
// CONNECT streams, UDP associations and DNS over UDP and TCP, wrong credentials,
// and a switch between two running cores.
#include <gtest/gtest.h>

#include <thread>

#include "fakes/core/fake_core.h"
#include "core/relay/local_relay.h"
#include "core/relay/socks_client.h"
#include "core/relay/v2ray_core.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using testing::Fd;

constexpr const char* kUser = "vesk";
constexpr const char* kPass = "0123456789abcdef0123456789abcdef";

// Members are built in declaration order and destroyed in reverse. The target and the DNS server
// must therefore stay above core, whose constructor takes their ports and which is torn down
// first. Both get the same name, so an answer shows which core carried it.
struct CoreSet {
  testing::EchoTarget target;
  testing::FakeCore dns;  // only its DNS port is used: answers carry the name
  testing::V2rayCore core;
  CoreSet(const std::string& name)
      : target(name), dns({.name = name, .dnsSlowMs = 300}), core(kUser, kPass, target.port(), dns.dnsPort()) {}
  relayBackend backend() const { return {core.socksPort(), core.dnsPort()}; }
};

class RelayWithV2ray : public ::testing::Test {
 protected:
  // The two cores are shared by the whole suite. Without v2ray both pointers stay null, which the
  // deletes in TearDownTestSuite accept.
  static void SetUpTestSuite() {
    if (!testing::V2rayCore::available()) return;
    a = new CoreSet("A");
    b = new CoreSet("B");
  }
  static void TearDownTestSuite() {
    delete a;
    delete b;
    a = b = nullptr;
  }
  void SetUp() override {
    // The skip returns from SetUp, so the null a and b are not dereferenced below.
    if (!testing::V2rayCore::available()) GTEST_SKIP() << "v2ray is not installed";
    ASSERT_TRUE(a->core.ready()) << "v2ray A did not start, log " << a->core.log();
    ASSERT_TRUE(b->core.ready()) << "v2ray B did not start, log " << b->core.log();
    // Each test gets its own relay, starting at core A, so generation numbers begin afresh.
    auto r = newLocalRelay(a->backend());
    ASSERT_TRUE(r) << r.error().message();
    relay_ = std::move(*r);
  }
  void TearDown() override {
    // GoogleTest runs TearDown after a skipped or failed SetUp too, when there is no relay yet.
    if (relay_) {
      relay_->close();
      EXPECT_EQ(relay_->tasks(), 0);
    }
  }

  Fd connectVia(uint16_t port, std::string* reply = nullptr) {
    Fd s = testing::dialTCP(port);
    std::string rep = testing::socksRequest(s.v, kUser, kPass, testing::connectIPv4(0x7f000001, 9));
    if (reply) *reply = rep;
    // A SOCKS5 reply with an IPv4 address has 10 bytes: version, status, reserved, address type, 4
    // of address, 2 of port. Status 0 means success.
    if (rep.size() != 10 || rep[1] != 0) return Fd();
    return s;
  }

  // A SOCKS5 UDP association lives only as long as its TCP connection, so ctl has to be kept open
  // while udp is in use.
  struct Assoc {
    Fd ctl;
    Fd udp;
    uint16_t port = 0;
  };
  Assoc associate() {
    Assoc c;
    c.ctl = testing::dialTCP(relay_->ports().first);
    std::string rep = testing::socksRequest(c.ctl.v, kUser, kPass, std::string{5, 3, 0, 1, 0, 0, 0, 0, 0, 0});
    if (rep.size() != 10 || rep[1] != 0) return {};
    // The port is big-endian: 0x1F 0x90 gives 8080. The casts matter where char is signed, since
    // 0x90 would be sign-extended and turn the result into 0xFF90.
    c.port = uint16_t(uint8_t(rep[8]) << 8 | uint8_t(rep[9]));
    c.udp = testing::udpSocket();
    return c;
  }
  // A datagram's payload after its SOCKS5 UDP header (IPv4 form).
  static std::string payloadOf(const std::optional<std::string>& d) {
    if (!d || d->size() < 10 || (*d)[3] != 1) return "<none>";
    return d->substr(10);
  }
  // Builds a 12-byte DNS header (id, recursion desired, one question) and appends body as it is,
  // not as an encoded name.
  static std::string dnsQuery(uint16_t id, const std::string& body) {
    return std::string{char(id >> 8), char(id & 0xff), 1, 0, 0, 1, 0, 0, 0, 0, 0, 0} + body;
  }

  static inline CoreSet* a = nullptr;
  static inline CoreSet* b = nullptr;
  std::unique_ptr<localRelay> relay_;
};

TEST_F(RelayWithV2ray, ConnectStreamWithHalfClose) {
  // A client that ends its side right after its request still gets the answer,
  // which the target sends 300 ms later; directly from the core as through the relay.
  for (uint16_t port : {a->core.socksPort(), relay_->ports().first}) {
    Fd s = connectVia(port);
    ASSERT_TRUE(s);
    EXPECT_EQ(testing::readN(s.v, 2), "A\n");
    ASSERT_TRUE(testing::sendAll(s.v, "request body"));
    EXPECT_EQ(testing::readN(s.v, 12), "request body");
    // The echo of this text is delayed, so the half-close happens while the answer is still
    // outstanding.
    ASSERT_TRUE(testing::sendAll(s.v, "slow request"));
    ::shutdown(s.v, SHUT_WR);
    auto rest = testing::readToEnd(s.v);
    ASSERT_TRUE(rest.has_value());
    EXPECT_EQ(*rest, "slow request") << "the answer after the client's half-close was lost (port " << port << ")";
  }
}

TEST_F(RelayWithV2ray, WrongCredentialsRefusalReachesTheClientUnchanged) {
  auto refusal = [](uint16_t port) {
    Fd s = testing::dialTCP(port);
    testing::sendAll(s.v, testing::greeting());
    std::string got = testing::readN(s.v, 2);
    testing::sendAll(s.v, testing::authBlock(kUser, "wrong"));
    auto rest = testing::readToEnd(s.v);
    // The marker makes a connection left open differ from one closed after the refusal.
    return got + (rest ? *rest : std::string("<still open>"));
  };
  std::string direct = refusal(a->core.socksPort());
  std::string relayed = refusal(relay_->ports().first);
  // 5, 2 selects username/password; 1 is the version byte of the authentication reply.
  EXPECT_EQ(direct.substr(0, 3), (std::string{5, 2, 1})) << "v2ray did not refuse as expected";
  EXPECT_EQ(relayed, direct);
}

TEST_F(RelayWithV2ray, UDPAssociationAndDNS) {
  auto c = associate();
  ASSERT_TRUE(c.ctl);
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.port, testing::dgramHeader(0x7f000001, 53) + "ping"));
  EXPECT_EQ(payloadOf(testing::recvDgram(c.udp.v)), "A|ping");

  Fd u = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(u.v, relay_->ports().second, dnsQuery(0x5151, "name")));
  auto ans = testing::recvDgram(u.v);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->substr(0, 2), "\x51\x51");
  EXPECT_EQ(ans->back(), 'A');

  Fd t = testing::dialTCP(relay_->ports().second);
  // The length prefix 0x0010 counts the 16 bytes of text. The explicit size 18 is needed because
  // the literal begins with a NUL.
  ASSERT_TRUE(testing::sendAll(t.v, std::string("\x00\x10tcp-dns-question", 18)));
  EXPECT_EQ(testing::readN(t.v, 20), std::string("A:\x00\x10tcp-dns-question", 20));
}

TEST_F(RelayWithV2ray, SwitchingBetweenCores) {
  EXPECT_EQ(relay_->snapshot().generation, 1u);
  Fd s = connectVia(relay_->ports().first);
  ASSERT_TRUE(s);
  EXPECT_EQ(testing::readN(s.v, 2), "A\n");
  auto c = associate();
  ASSERT_TRUE(c.ctl);
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.port, testing::dgramHeader(0x7f000001, 53) + "one"));
  EXPECT_EQ(payloadOf(testing::recvDgram(c.udp.v)), "A|one");
  // Answers that the old core sends after the switch.
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.port, testing::dgramHeader(0x7f000001, 53) + "slow-two"));
  Fd u = testing::udpSocket();
  ASSERT_TRUE(testing::sendTo(u.v, relay_->ports().second, dnsQuery(0x0101, "slow-name")));
  // Gives both slow requests time to reach core A, yet ends well before their 300 ms delay does.
  std::this_thread::sleep_for(50ms);

  relay_->commit(b->backend());
  EXPECT_EQ(relay_->snapshot().generation, 2u);
  EXPECT_TRUE(testing::readToEnd(s.v).has_value()) << "the old core's stream stayed open";
  Fd s2 = connectVia(relay_->ports().first);
  ASSERT_TRUE(s2);
  EXPECT_EQ(testing::readN(s2.v, 2), "B\n");

  // The association keeps its port and rebinds at the new core.
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.port, testing::dgramHeader(0x7f000001, 53) + "three"));
  EXPECT_EQ(payloadOf(testing::recvDgram(c.udp.v)), "B|three");
  // The reply to "slow-two" is due about 250 ms after the switch, so a 500 ms wait would catch it.
  EXPECT_FALSE(testing::recvDgram(c.udp.v, 500ms)) << "a reply of the old core was delivered";
  // The DNS query in flight at the switch was asked again at the new core.
  auto moved = testing::recvDgram(u.v);
  ASSERT_TRUE(moved) << "the DNS query in flight at the switch was not answered";
  // The client sees its original id, while the last byte names core B as the one that answered.
  EXPECT_EQ(moved->substr(0, 2), "\x01\x01");
  EXPECT_EQ(moved->back(), 'B');
  EXPECT_FALSE(testing::recvDgram(u.v, 400ms)) << "a DNS answer of the old core was delivered";
  ASSERT_TRUE(testing::sendTo(u.v, relay_->ports().second, dnsQuery(0x0202, "name")));
  auto ans = testing::recvDgram(u.v);
  ASSERT_TRUE(ans);
  EXPECT_EQ(ans->substr(0, 2), "\x02\x02");
  EXPECT_EQ(ans->back(), 'B');

  relay_->commit(a->backend());
  // Returning to A still raises the generation: it counts commits and does not identify a core.
  EXPECT_EQ(relay_->snapshot().generation, 3u);
  Fd s3 = connectVia(relay_->ports().first);
  ASSERT_TRUE(s3);
  EXPECT_EQ(testing::readN(s3.v, 2), "A\n");
  // The association from before both switches is used again, on the same port.
  ASSERT_TRUE(testing::sendTo(c.udp.v, c.port, testing::dgramHeader(0x7f000001, 53) + "four"));
  EXPECT_EQ(payloadOf(testing::recvDgram(c.udp.v)), "A|four");
}

}  // namespace
}  // namespace vesk::core
