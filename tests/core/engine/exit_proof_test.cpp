// What proves the tunnel when the user's own exits and the probed exit may be of
// different address families. Each row is a network as a user meets it: which
// families the client has, which the adapter carries, what the service learnt
// of the direct exits before the tunnel came up, and where the system's request
// came out. "connected" exactly when that request went through the tunnel.
#include <gtest/gtest.h>

#include "core/engine.h"
#include "core/session/session.h"

using namespace vesk;
using namespace vesk::core;

namespace {

// The client's own exits (RU), the servers' exits, and a server in the user's
// own country.
const Trace kOwn4{.IP = "198.51.100.10", .Loc = "RU", .Via = kViaDirect};
const Trace kOwn6{.IP = "2001:db8:c::10", .Loc = "RU", .Via = kViaDirect};
const Trace kDe4{.IP = "203.0.113.20", .Loc = "DE", .Via = kViaSystem};
const Trace kDe6{.IP = "2001:db8:de::20", .Loc = "DE", .Via = kViaSystem};
const Trace kRu4{.IP = "203.0.113.30", .Loc = "RU", .Via = kViaSystem};
const Trace kRu6{.IP = "2001:db8:e::30", .Loc = "RU", .Via = kViaSystem};
const Trace kNone{};

Trace via(Trace t, const char* v) {
  t.Via = v;
  return t;
}

struct ProofCase {
  const char* name;
  DirectExits direct;  // as learnt before the adapter came up
  Trace proxy;         // the server probe's exit
  std::vector<std::string> expect;
  Trace exit;  // where the system's request came out
  bool connected;
};

// The rows of the verification and of the health check: the same rule.
const std::vector<ProofCase>& systemCases() {
  static const std::vector<ProofCase> cases = {
      // Dual-stack client: both own exits learnt.
      {"dual-stack, adapter carries both, out over IPv6", {kOwn4, kOwn6}, kDe4, {}, kDe6, true},
      {"dual-stack, adapter carries both, out over IPv4", {kOwn6, kOwn4}, kDe6, {}, kDe4, true},
      {"dual-stack, adapter carries IPv4 only: IPv6 leaves directly", {kOwn4, kOwn6}, kDe4, {}, kOwn6, false},
      {"dual-stack, adapter carries nothing", {kOwn4, kOwn6}, kDe4, {}, kOwn6, false},
      {"dual-stack, adapter carries nothing, out over IPv4", {kOwn6, kOwn4}, kDe4, {}, kOwn4, false},
      {"dual-stack, expected DE, out through DE over IPv6", {kOwn4, kOwn6}, kDe4, {"DE"}, kDe6, true},
      {"dual-stack, expected DE, leaks over IPv6", {kOwn4, kOwn6}, kDe4, {"DE"}, kOwn6, false},
      // The failure this rule exists for: the direct exit learnt over IPv4 only
      // (the IPv6 probe failed), the system request back over IPv6, directly.
      {"IPv6 own exit unknown, leaks over IPv6, nothing expected", {kOwn4, kNone}, kDe4, {}, kOwn6, false},
      {"IPv6 own exit unknown, leaks over IPv6, expected RU", {kOwn4, kNone}, kDe4, {"RU"}, kOwn6, false},
      {"IPv6 own exit unknown, leaks over IPv6, expected DE", {kOwn4, kNone}, kDe4, {"DE"}, kOwn6, false},
      {"IPv4 own exit unknown, leaks over IPv4", {kOwn6, kNone}, kDe6, {}, kOwn4, false},
      // IPv4-only client: no IPv6 own exit exists, the adapter may still carry
      // IPv6 (it has an IPv6 address of its own).
      {"IPv4-only, adapter carries both, out through DE over IPv6", {kOwn4, kNone}, kDe4, {}, kDe6, true},
      {"IPv4-only, adapter carries both, out through DE over IPv4", {kOwn4, kNone}, kDe6, {}, kDe4, true},
      {"IPv4-only, adapter carries IPv4 only", {kOwn4, kNone}, kDe4, {}, kDe4, true},
      {"IPv4-only, adapter carries nothing", {kOwn4, kNone}, kDe4, {}, kOwn4, false},
      {"IPv4-only, expected DE, out through DE over IPv6", {kOwn4, kNone}, kDe4, {"de"}, kDe6, true},
      {"IPv4-only, expected NL, out through DE over IPv6", {kOwn4, kNone}, kDe4, {"NL"}, kDe6, false},
      // A server in the user's own country, reached over the family whose own
      // exit is unknown: its country cannot tell it from a direct exit.
      {"IPv4-only, server in RU, out over IPv6", {kOwn4, kNone}, kRu4, {}, kRu6, false},
      {"IPv4-only, server in RU, expected RU, out over IPv6", {kOwn4, kNone}, kRu4, {"RU"}, kRu6, false},
      {"IPv4-only, server in RU, out over IPv4", {kOwn4, kNone}, kRu4, {"RU"}, kRu4, true},
      // IPv6-only client.
      {"IPv6-only, adapter carries both, out over IPv6", {kOwn6, kNone}, kDe6, {}, kDe6, true},
      {"IPv6-only, adapter carries both, out over IPv4", {kOwn6, kNone}, kDe6, {}, kDe4, true},
      {"IPv6-only, adapter carries IPv4 only: IPv6 leaves", {kOwn6, kNone}, kDe4, {}, kOwn6, false},
      {"IPv6-only, adapter carries nothing", {kOwn6, kNone}, kDe6, {"DE"}, kOwn6, false},
      // An own exit whose country the endpoint did not give: no country rule.
      {"IPv6 own exit unknown, own IPv4 country unknown", {Trace{.IP = kOwn4.IP, .Loc = "", .Via = kViaDirect}, kNone}, kDe4, {}, kDe6,
       false},
      {"exit without a country, other family only", {kOwn4, kNone}, kDe4, {}, Trace{.IP = kDe6.IP, .Loc = "", .Via = kViaSystem}, false},
      // The same address written another way is still the own exit.
      {"own IPv6 exit spelt differently", {kOwn4, kOwn6}, kDe4, {}, Trace{.IP = "2001:DB8:C:0::10", .Loc = "RU", .Via = kViaSystem},
       false},
      // No own exit known: only the server probe's address proves it.
      {"no own exit, out from the server probe's address", {kNone, kNone}, kDe6, {}, kDe6, true},
      {"no own exit, out from elsewhere", {kNone, kNone}, kDe4, {}, kDe6, false},
      {"no own exit, server probe's address, wrong country", {kNone, kNone}, kDe6, {"NL"}, kDe6, false},
      {"no address at all", {kOwn4, kOwn6}, kDe4, {}, kNone, false},
  };
  return cases;
}

TEST(ExitProof, SystemRequestProvesTheTunnelOnlyThroughIt) {
  for (const auto& c : systemCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(systemViaTunnel(c.exit, c.direct, c.proxy, c.expect), c.connected);
    // Which family's own exit answered first is chance: the verdict is not.
    const DirectExits swapped{.first = c.direct.other, .other = c.direct.first};
    EXPECT_EQ(systemViaTunnel(c.exit, swapped, c.proxy, c.expect), c.connected);
  }
}

TEST(ExitProof, HealthCheckFollowsTheSameRule) {
  for (const auto& c : systemCases()) {
    SCOPED_TRACE(c.name);
    session s;
    s.direct = c.direct.first;
    s.directOther = c.direct.other;
    s.proxy = c.proxy;
    s.expect = c.expect;
    EXPECT_EQ(healthVerdict(c.exit, s), c.connected);
  }
  session s;
  s.direct = kOwn4;
  s.proxy = kDe4;
  EXPECT_FALSE(healthVerdict(vesk::fail(vesk::Error("timeout")), s));
}

// One country rule for the attempt, the health check, a switch and the server
// measurement: letter case never counts, nothing expected accepts any exit.
TEST(ExitProof, ExpectedCountryIgnoresLetterCase) {
  struct CountryCase {
    const char* loc;
    std::vector<std::string> expect;
    bool in;
  };
  const std::vector<CountryCase> cases = {
      {"DE", {}, true},           {"", {}, true},          {"DE", {"DE"}, true},      {"de", {"DE"}, true},
      {"De", {"NL", "dE"}, true}, {"DE", {"NL"}, false},   {"", {"DE"}, false},       {"DEU", {"DE"}, false},
      {"D", {"DE"}, false},       {"NL", {"DE", "RU"}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(inExpectedCountry(c.loc, c.expect), c.in) << c.loc;
  // The attempt's proof applies the same rule to a probed exit.
  EXPECT_TRUE(viaTunnel(Trace{.IP = "203.0.113.20", .Loc = "de", .Via = kViaSystem}, kOwn4, {"DE"}));
  EXPECT_FALSE(viaTunnel(Trace{.IP = "203.0.113.20", .Loc = "nl", .Via = kViaSystem}, kOwn4, {"DE"}));
}

// The server probe (and a switch's new server) is judged against the same own
// exits, without the server address to lean on.
TEST(ExitProof, ServerExitAgainstOwnExitsOfEitherFamily) {
  struct ServerCase {
    const char* name;
    DirectExits direct;
    std::vector<std::string> expect;
    Trace exit;
    bool proves;
  };
  const std::vector<ServerCase> cases = {
      {"server over the own exit's family", {kOwn4, kNone}, {}, kDe4, true},
      {"server over the other family, another country", {kOwn4, kNone}, {}, kDe6, true},
      {"server over the other family, the user's country", {kOwn4, kNone}, {}, kRu6, false},
      {"server over the other family, both own exits known", {kOwn4, kOwn6}, {}, kRu6, true},
      {"balancer fell back to the direct IPv6 exit", {kOwn4, kOwn6}, {}, via(kOwn6, kViaSocks), false},
      {"balancer fell back to direct IPv6, only IPv4 known", {kOwn4, kNone}, {}, via(kOwn6, kViaSocks), false},
      {"nothing known, country expected and met", {kNone, kNone}, {"DE"}, kDe6, true},
      {"nothing known, country expected, not met", {kNone, kNone}, {"NL"}, kDe6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(viaTunnel(c.exit, c.direct, c.expect), c.proves);
    EXPECT_EQ(viaTunnel(c.exit, DirectExits{.first = c.direct.other, .other = c.direct.first}, c.expect), c.proves);
  }
  // The single-exit form is the pair with the other family unknown.
  for (const auto& t : {kDe4, kDe6, kRu6, kOwn4, kOwn6})
    EXPECT_EQ(viaTunnel(t, kOwn4, {}), viaTunnel(t, DirectExits{.first = kOwn4, .other = kNone}, {})) << t.IP;
}

}  // namespace
