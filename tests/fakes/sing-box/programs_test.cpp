// The fake sing-box reads the service's own configurations the way the real
// program would (what is carried, rejected or sent direct in each mode, which
// programs are rejected), and finds the process behind a packet.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "core/config/singbox.h"
#include "fakes/sing-box/programs.h"

namespace {

using nlohmann::json;
using vesk::core::TunOptions;

// A bundle directory without a trailing slash. The cases append paths such as
// "/Contents/MacOS/blocked" to name executables within it, and expect the directory path by itself
// not to match.
const std::string kBlocked = "/Applications/Blocked.app";

// Returns a fresh copy, so a builder can add its program lists without touching another case. The
// first entry of XrayPaths is read back below as the core's executable, so it has to stay in
// place.
TunOptions base() {
  TunOptions o;
  o.TunName = "utun200";
  o.SocksPort = 1080;
  o.DNSPort = 5353;
  o.User = "vesk";
  o.Pass = "p";
  o.XrayNames = {"xray"};
  o.XrayPaths = {"/Library/Application Support/VESK/helper/core/xray"};
  o.BootstrapHosts = {"de.world.test"};
  return o;
}

// A failed build is recorded by EXPECT_TRUE and the fallback "{}" still parses, so the remaining
// cases run instead of stopping on an exception.
json adapter(std::vector<std::string> kill) {
  TunOptions o = base();
  o.KillApps = std::move(kill);
  o.ControlPort = 9090;
  o.ControlSecret = "0123456789abcdef0123456789abcdef";
  auto text = vesk::core::BuildSingBox(o);
  EXPECT_TRUE(text.has_value());
  return json::parse(text.value_or("{}"));
}

// The blocker's configuration gets no control port here, and the cases read it with an empty mode.
// An empty kill list asks for the whole network to be blocked, a filled one for those programs
// alone.
json blocker(std::vector<std::string> kill) {
  TunOptions o = base();
  o.KillApps = std::move(kill);
  auto text = vesk::core::BuildBlocker(o);
  EXPECT_TRUE(text.has_value());
  return json::parse(text.value_or("{}"));
}

// The paths in rejected must match the list read for this mode and those in passed must not;
// catchAll is what happens to flows that no rule claims.
struct ModeCase {
  const char* name;
  json cfg;
  std::string mode;
  std::string catchAll;
  std::vector<std::string> rejected, passed;
};

TEST(FakeSingBoxRules, EachConfigurationAndModeCarriesRejectsOrGoesDirect) {
  const std::vector<std::string> none;
  // The second path lies in a bundle nested inside the first, so the pattern has to cover
  // executables at more than one depth.
  const std::vector<std::string> inside = {kBlocked + "/Contents/MacOS/blocked",
                                           kBlocked + "/Contents/Helpers/x.app/Contents/MacOS/x"};
  // The bundle itself, a neighbour whose name only begins the same, a path
  // where the escaped dot would have matched anything, another bundle.
  const std::vector<std::string> outside = {kBlocked, "/Applications/Blocked.app2/Contents/MacOS/blocked",
                                            "/Applications/BlockedXapp/Contents/MacOS/blocked",
                                            "/Applications/Other.app/Contents/MacOS/blocked", "/usr/bin/curl"};
  std::vector<std::string> all = inside;
  all.insert(all.end(), outside.begin(), outside.end());
  // The first two rows use the same kill list and differ in mode alone: in "tunnel" the program is
  // carried like the rest, in "lost" it is rejected while the others go direct. With no program
  // listed, "lost" still carries. The whole-network blocker rejects through its catch-all, so its
  // program list is expected to be empty.
  const std::vector<ModeCase> cases = {
      {"adapter in mode tunnel", adapter({kBlocked}), "tunnel", "carry", none, all},
      {"adapter in mode lost", adapter({kBlocked}), "lost", "direct", inside, outside},
      {"adapter without programs, lost", adapter({}), "lost", "carry", none, all},
      {"whole-network blocker", blocker({}), "", "reject", none, all},
      {"app blocker", blocker({kBlocked}), "", "direct", inside, outside},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fakesb::catchAll(c.cfg, c.mode), c.catchAll);
    fakesb::ProgramList list = fakesb::rejectedPrograms(c.cfg, c.mode);
    // Checked apart from the paths below: a list holding some unrelated pattern would let them all
    // pass and still be wrong where nothing should be rejected.
    EXPECT_EQ(list.empty(), c.rejected.empty());
    for (const auto& p : c.rejected) EXPECT_TRUE(list.matches(p)) << p;
    for (const auto& p : c.passed) EXPECT_FALSE(list.matches(p)) << p;
  }
}

TEST(FakeSingBoxRules, ExactPathsAndNamesMatchWholly) {
  // The first rule has no "clash_mode" and so holds in both modes; the second holds in "lost"
  // alone.
  json cfg = {{"route",
               {{"rules", json::array({{{"process_path", {"/opt/a/tool"}}, {"action", "reject"}},
                                       {{"process_name", {"nc"}}, {"action", "reject"}, {"clash_mode", "lost"}}})}}}};
  auto lost = fakesb::rejectedPrograms(cfg, "lost");
  EXPECT_TRUE(lost.matches("/opt/a/tool"));
  EXPECT_FALSE(lost.matches("/opt/a/tool2"));
  // A name is compared with the last component of the path, and as a whole: "/bin/nc" gives "nc",
  // which is listed, while "ncat" merely begins with it.
  EXPECT_TRUE(lost.matches("/bin/nc"));
  EXPECT_FALSE(lost.matches("/bin/ncat"));
  auto tunnel = fakesb::rejectedPrograms(cfg, "tunnel");
  EXPECT_TRUE(tunnel.matches("/opt/a/tool"));
  EXPECT_FALSE(tunnel.matches("/bin/nc"));
}

// The two lists may name the same program, which is how the cases below test the order of direct
// and reject rules.
json adapterWith(std::vector<std::string> direct, std::vector<std::string> kill) {
  TunOptions o = base();
  o.DirectApps = std::move(direct);
  o.KillApps = std::move(kill);
  o.ControlPort = 9090;
  o.ControlSecret = "0123456789abcdef0123456789abcdef";
  auto text = vesk::core::BuildSingBox(o);
  EXPECT_TRUE(text.has_value());
  return json::parse(text.value_or("{}"));
}

// Pairs an executable's path with the action expected for it under one configuration and mode.
struct DecideCase {
  const char* name;
  json cfg;
  std::string mode;
  std::vector<std::pair<std::string, fakesb::ProgramAction>> want;
};

TEST(FakeSingBoxRules, DirectProgramsLeaveAroundTheAdapterAndTheFirstRuleDecides) {
  using A = fakesb::ProgramAction;
  // The second program is put in both lists, so its result shows which kind of rule is reached
  // first.
  const std::string direct = "/Applications/Direct.app", both = "/Applications/Both.app";
  const std::string core = base().XrayPaths[0];
  const std::string inDirect = direct + "/Contents/MacOS/curl", inBlocked = kBlocked + "/Contents/MacOS/curl",
                    inBoth = both + "/Contents/MacOS/curl";
  // In "lost", the program in both lists must come out Direct, since its direct rule precedes its
  // rejection. In the handwritten configuration the core's rule has to stay first: the first
  // direct rule is skipped, so without it "/opt/a/tool" would be the one left out and give None.
  // The "ncat" rule also has an address condition, so it does not route by program alone and gives
  // None.
  const std::vector<DecideCase> cases = {
      {"direct program in mode tunnel",
       adapterWith({direct, both}, {kBlocked, both}),
       "tunnel",
       {{inDirect, A::Direct}, {inBoth, A::Direct}, {inBlocked, A::None}, {core, A::None},
        {direct, A::None}, {"/Applications/Direct.app2/Contents/MacOS/curl", A::None}, {"/usr/bin/curl", A::None}}},
      {"direct rules come before the lost mode's rejections",
       adapterWith({direct, both}, {kBlocked, both}),
       "lost",
       {{inDirect, A::Direct}, {inBoth, A::Direct}, {inBlocked, A::Reject}, {"/usr/bin/curl", A::None}}},
      {"no direct programs: only the core's rule, which is left out",
       adapterWith({}, {}),
       "tunnel",
       {{core, A::None}, {inDirect, A::None}}},
      {"the app blocker has no direct programs", blocker({kBlocked}), "", {{inBlocked, A::Reject}, {inDirect, A::None}}},
      {"by exact path and by name; a rule to the SOCKS outbound is no direct rule",
       json{{"outbounds", json::array({{{"type", "direct"}, {"tag", "direct"}}, {{"type", "socks"}, {"tag", "xray"}}})},
            {"route",
             {{"rules", json::array({{{"process_path", {core}}, {"action", "route"}, {"outbound", "direct"}},
                                     {{"process_path", {"/opt/a/tool"}}, {"action", "route"}, {"outbound", "direct"}},
                                     {{"process_name", {"nc"}}, {"action", "route"}, {"outbound", "direct"}},
                                     {{"process_name", {"socat"}}, {"action", "route"}, {"outbound", "xray"}},
                                     {{"process_name", {"ncat"}}, {"ip_cidr", {"10.0.0.0/8"}}, {"action", "route"},
                                      {"outbound", "direct"}}})}}}},
       "tunnel",
       {{"/opt/a/tool", A::Direct}, {"/opt/a/tool2", A::None}, {"/bin/nc", A::Direct}, {"/bin/socat", A::None},
        {"/bin/ncat", A::None}, {core, A::None}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakesb::ProgramRules rules = fakesb::programRules(c.cfg, c.mode);
    // The casts make a failure print plain numbers: 0 for None, 1 for Reject, 2 for Direct.
    for (const auto& [exe, action] : c.want) EXPECT_EQ(int(rules.decide(exe)), int(action)) << exe;
  }
}

// --- the process behind a packet ------------------------------------------------

std::string selfExe() {
  char buf[4096];
  // readlink writes no terminating null, so the returned length sets the end of the string; a
  // failure gives an empty one.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  return n > 0 ? std::string(buf, size_t(n)) : "";
}

// A packet's first bytes as the queue hands them over: IP header and ports.
std::string packet4(int proto, const sockaddr_in& src, const sockaddr_in& dst) {
  // 20 bytes of IPv4 header and 8 more, which hold the ports. Lengths and checksums stay zero.
  std::string p(28, '\0');
  // Version 4 in the high half and a header length of 5 words in the low half: 5 times 4 is 20,
  // which is where the ports are written.
  p[0] = 0x45;
  p[9] = char(proto);
  // Socket addresses already hold addresses and ports in network order, so the bytes are copied
  // unchanged.
  std::memcpy(&p[12], &src.sin_addr, 4);
  std::memcpy(&p[16], &dst.sin_addr, 4);
  std::memcpy(&p[20], &src.sin_port, 2);
  std::memcpy(&p[22], &dst.sin_port, 2);
  return p;
}

// The IPv6 header has a fixed 40 bytes, with the protocol in byte 6, so the ports start at 40.
std::string packet6(int proto, const sockaddr_in6& src, const sockaddr_in6& dst) {
  std::string p(48, '\0');
  p[0] = 0x60;
  p[6] = char(proto);
  std::memcpy(&p[8], &src.sin6_addr, 16);
  std::memcpy(&p[24], &dst.sin6_addr, 16);
  std::memcpy(&p[40], &src.sin6_port, 2);
  std::memcpy(&p[42], &dst.sin6_port, 2);
  return p;
}

// Reads back the address the kernel gave a socket, which is how the tests learn the port chosen
// after binding to port 0.
template <class Addr>
Addr nameOf(int fd, bool peer = false) {
  Addr a{};
  socklen_t len = sizeof a;
  if (peer) {
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  } else {
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  }
  return a;
}

// Takes the port in host order; 0 lets the kernel choose a free one at bind.
sockaddr_in loopback4(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

TEST(FakeSingBoxRules, APacketLeadsToTheProcessHoldingItsSocket) {
  const std::string self = selfExe();
  // packetOwner answers with an empty string when it finds nobody, so an empty path here would let
  // the comparisons below succeed without an owner.
  ASSERT_FALSE(self.empty());

  // UDP: an unconnected socket, then a connected one.
  vesk::UniqueFd sink(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in at = loopback4(0);
  ASSERT_EQ(::bind(sink.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in sinkAddr = nameOf<sockaddr_in>(sink.get());
  vesk::UniqueFd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Nothing is sent in this test, so the socket needs an explicit bind to have a local port to be
  // found by.
  ASSERT_EQ(::bind(udp.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  sockaddr_in udpAddr = nameOf<sockaddr_in>(udp.get());
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_UDP, udpAddr, sinkAddr)), self);
  // Connecting a UDP socket sends nothing; it records the peer, so the lookup must now accept a
  // socket whose remote end is filled in.
  ASSERT_EQ(::connect(udp.get(), reinterpret_cast<sockaddr*>(&sinkAddr), sizeof sinkAddr), 0);
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_UDP, udpAddr, sinkAddr)), self);
  // The connected socket does not own flows to another peer.
  sockaddr_in elsewhere = sinkAddr;
  // Flipping the lowest bit gives a neighbouring port that is sure to differ: 40000 becomes 40001,
  // and 40001 becomes 40000.
  elsewhere.sin_port = htons(uint16_t(ntohs(sinkAddr.sin_port) ^ 1));
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_UDP, udpAddr, elsewhere)), "");

  // TCP: a connection's own ports, not another protocol's.
  vesk::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  sockaddr_in server = nameOf<sockaddr_in>(listener.get());
  vesk::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The kernel completes the handshake from the listen queue, so no accept is needed; connect also
  // gives the client its local port.
  ASSERT_EQ(::connect(client.get(), reinterpret_cast<sockaddr*>(&server), sizeof server), 0);
  sockaddr_in clientAddr = nameOf<sockaddr_in>(client.get());
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_TCP, clientAddr, server)), self);
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_UDP, clientAddr, server)), "");

  // A closed socket has no owner any more.
  sockaddr_in gone = udpAddr;
  udp.reset();
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_UDP, gone, sinkAddr)), "");

  // Not TCP or UDP, or too short: nobody.
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_ICMP, clientAddr, server)), "");
  // The length is passed because the second byte is null and would otherwise end the string after
  // one byte.
  EXPECT_EQ(fakesb::packetOwner(std::string("\x45\x00", 2)), "");
}

TEST(FakeSingBoxRules, IPv6AndDualStackSocketsAreFound) {
  const std::string self = selfExe();
  vesk::UniqueFd s6(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_GE(s6.get(), 0);
  // Turned off explicitly, so the socket takes both families whatever the system's default is.
  int off = 0;
  ::setsockopt(s6.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  sockaddr_in6 any{};
  any.sin6_family = AF_INET6;
  any.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(s6.get(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  sockaddr_in6 bound = nameOf<sockaddr_in6>(s6.get());

  // These addresses need not exist on the machine: the packet is just bytes, and a socket bound to
  // the wildcard fits whatever source address it carries.
  sockaddr_in6 src{}, dst{};
  src.sin6_family = dst.sin6_family = AF_INET6;
  ::inet_pton(AF_INET6, "fd00::2", &src.sin6_addr);
  ::inet_pton(AF_INET6, "fd00::1", &dst.sin6_addr);
  src.sin6_port = bound.sin6_port;
  dst.sin6_port = htons(53);
  EXPECT_EQ(fakesb::packetOwner(packet6(IPPROTO_UDP, src, dst)), self);
  // The same socket sends IPv4 too (it is bound to the wildcard of both).
  sockaddr_in src4 = loopback4(ntohs(bound.sin6_port)), dst4 = loopback4(53);
  // The port belongs to an IPv6 socket, so a search for the owner of an IPv4 packet cannot stop at
  // the IPv4 sockets.
  EXPECT_EQ(fakesb::packetOwner(packet4(IPPROTO_UDP, src4, dst4)), self);
}

}  // namespace
