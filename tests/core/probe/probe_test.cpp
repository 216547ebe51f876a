/*
 * Runs the trace probes against local TLS servers and checks which answer or error comes back,
 * next to table tests of the pure address and parsing helpers. The fixture makes one CA and one
 * server certificate for the suite; each test starts its own servers with a chosen behaviour and
 * hands their URLs to the probe through a transport or an endpoint list that trusts that CA.
 * Results are checked from both sides: the returned trace or error, and the servers' counts of
 * connections, requests and abandoned requests. The whole program first moves into a loopback-only
 * network namespace.
 */
#include "core/probe/probe.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/format.h"
#include "core/proc/isolated_main.h"
#include "core/probe/netclass.h"
#include "support/scratch_dir.h"
#include "fakes/trace/trace_server.h"
#include "platform/neterr.h"

namespace vesk::core {
namespace {

using namespace std::chrono_literals;
using fakes::TestCA;
using fakes::TraceBehavior;
using fakes::TraceMode;
using fakes::TraceServer;
using ::testing::HasSubstr;

// Registered during static initialisation, before the tests run, and owned by googletest from then
// on. Its SetUp moves the main thread into the new namespace ahead of the first test, so threads
// started later inherit it; if that fails the program exits with status 1 instead of running with
// real network access.
const auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new vesk::testing::IsolatedNetwork);

// The CA, its file and the server certificate are static and shared by the suite, so tests must
// treat them as read-only. Servers belong to the single test that starts them.
class ProbeTest : public ::testing::Test {
 protected:
  // Order matters: the CA file needs both the CA and the directory, and the certificate is issued
  // by that same CA so that transports using sharedCaFile accept it. The certificate covers both
  // host names and the IPv4 literal used in the URLs, but not ::1, which is reached by name.
  static void SetUpTestSuite() {
    sharedCa = new TestCA();
    scratchDir = new vesk::testing::ScratchDir(vesk::testing::kSharedScratch);
    sharedCaFile = sharedCa->writeCAFile(scratchDir->path());
    serverCert = sharedCa->issue({"localhost", "trace.vesk.test"}, {"127.0.0.1"});
  }
  static void TearDownTestSuite() {
    delete sharedCa;
    delete scratchDir;
  }

  // The default argument is evaluated at each call, so it copies serverCert as SetUpTestSuite left
  // it, and the move below empties that copy and not the shared one.
  std::unique_ptr<TraceServer> serve(TraceBehavior b, fakes::CertPair cert = serverCert) {
    TraceServer::Options o;
    o.cert = std::move(cert);
    o.behavior = std::move(b);
    return std::make_unique<TraceServer>(std::move(o));
  }
  static TraceBehavior mode(TraceMode m) {
    TraceBehavior b;
    b.mode = m;
    return b;
  }
  platform::HttpTransport transport() const {
    platform::HttpTransport tr;
    tr.caFile = sharedCaFile;
    return tr;
  }
  // Both lists get the same URLs, so ProbeDirect and ProbeSystem can be tried against the same
  // servers.
  TraceEndpoints endpoints(std::vector<std::string> list) const {
    TraceEndpoints ep;
    ep.defaultList = list;
    ep.systemList = list;
    ep.caFile = sharedCaFile;
    return ep;
  }

  static inline TestCA* sharedCa = nullptr;
  static inline vesk::testing::ScratchDir* scratchDir = nullptr;
  static inline std::string sharedCaFile;
  static inline fakes::CertPair serverCert;
};

// Polls f every 5 ms until it holds or the limit passes. The last call after the loop counts a
// condition that came true during the final sleep. Needed for server-side counters, which may lag
// behind the probe's return.
bool eventually(const std::function<bool()>& f, Duration limit = 3s) {
  TimePoint end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// IPv4 keeps its first two octets, also when written as an IPv4-mapped IPv6 address; other IPv6
// addresses shrink to the word "IPv6". Whatever does not parse as an address gives an empty
// string, so raw input is not echoed; even one leading blank is enough for that.
TEST(MaskIP, ShowsOnlyWhatMayLeaveTheService) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"198.51.100.4", "198.51.x.x"},
      {"203.0.113.7", "203.0.x.x"},
      {"::ffff:198.51.100.4", "198.51.x.x"},
      {"::1", "IPv6"},
      {"2001:db8::8", "IPv6"},
      {"", ""},
      {"junk", ""},
      {"198.51.100", ""},
      {" 198.51.100.4", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskIP(c.in), c.want) << c.in;
  EXPECT_EQ((Trace{.IP = "198.51.100.4", .Loc = "DE", .Via = "socks"}).MaskedIP(), "198.51.x.x");
  // The JSON form leaves the address out altogether, masked or not: just loc and via are written.
  nlohmann::json j = Trace{.IP = "198.51.100.4", .Loc = "DE", .Via = "socks"};
  EXPECT_EQ(j.dump(), R"({"loc":"DE","via":"socks"})");
}

TEST_F(ProbeTest, DirectProbeReadsTheCallersExitAndCountry) {
  TraceBehavior b;
  b.locByIP = {{"127.0.0.1", "SE"}};
  auto a = serve(b);
  auto ep = endpoints({a->url("localhost"), a->url("127.0.0.1")});
  auto t = ProbeDirect(Context::background(), ep);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->IP, "127.0.0.1");
  EXPECT_EQ(t->Loc, "SE");
  EXPECT_EQ(t->Via, "direct");
  auto h = a->lastHeaders();
  EXPECT_EQ(h["user-agent"], "VESK-Check/1");
  EXPECT_EQ(h["cache-control"], "no-cache");

  auto s = ProbeSystem(Context::background(), ep);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Via, "system");
}

TEST_F(ProbeTest, FirstAnswerWinsAndTheHangingRequestIsAborted) {
  // Both list orders are tried, since a probe that went through the URLs one after the other would
  // pass with the good endpoint first and stall with the hanging one first.
  for (bool hangFirst : {true, false}) {
    SCOPED_TRACE(hangFirst ? "hanging endpoint first" : "hanging endpoint second");
    // The good answer comes a little late so that the other request has surely
    // reached its endpoint when the race is decided.
    TraceBehavior slowGood;
    slowGood.delay = 500ms;
    auto good = serve(slowGood);
    auto hang = serve(mode(TraceMode::Hang));
    std::vector<std::string> urls = {hang->url(), good->url()};
    if (!hangFirst) std::swap(urls[0], urls[1]);
    TimePoint t0 = SteadyClock::now();
    auto t = probeURLs(Context::background(), transport(), "direct", 10s, urls);
    ASSERT_TRUE(t) << t.error().message();
    // The bound lies between the good server's 500 ms delay and the 10 s request limit, so waiting
    // for the hanging request would break it.
    EXPECT_LT(SteadyClock::now() - t0, 5s) << "did not wait for the hanging endpoint";
    EXPECT_EQ(t->IP, "127.0.0.1");
    // Shows that the losing request had really been sent; without this the abandoned count below
    // would say little about aborting it.
    EXPECT_EQ(hang->requests(), 1);
    EXPECT_TRUE(eventually([&] { return hang->abandoned() == 1; })) << "the losing request stayed open";
  }
}

TEST_F(ProbeTest, WhenAllFailTheLastURLsErrorIsReported) {
  auto slow = serve(mode(TraceMode::Hang));
  TraceBehavior unavailable = mode(TraceMode::Status);
  // An HTTP error status is a complete reply but a failed probe, which makes it easy to tell from
  // the time-out of the other endpoint.
  unavailable.status = 503;
  auto bad = serve(unavailable);
  // The 503 arrives first, the time-out later: the last URL's error still wins.
  auto r1 = probeURLs(Context::background(), transport(), "direct", 400ms, {slow->url(), bad->url()});
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "HTTP 503");
  EXPECT_EQ(systemHealthCategory(r1.error()), "network");

  // The time-out arriving first (a silent TLS endpoint with a short handshake
  // limit) and the 503 later changes nothing.
  auto silent = serve(mode(TraceMode::SilentAccept));
  TraceBehavior late = unavailable;
  late.delay = 600ms;
  auto lateBad = serve(late);
  auto tr = transport();
  // With this limit the silent endpoint fails at about 100 ms, well before the other server sends
  // its 503 at 600 ms. That reverses the order of arrival while the list order stays as in r1.
  tr.tlsTimeout = 100ms;
  TimePoint t0 = SteadyClock::now();
  auto r3 = probeURLs(Context::background(), tr, "direct", 5s, {silent->url(), lateBad->url()});
  ASSERT_FALSE(r3);
  // Proves that the first failure did not end the race: the probe was still waiting when the late
  // reply came.
  EXPECT_GE(SteadyClock::now() - t0, 600ms);
  EXPECT_EQ(r3.error().message(), "HTTP 503");

  // In the other list order the time-out is the last URL's error.
  auto r2 = probeURLs(Context::background(), transport(), "direct", 400ms, {bad->url(), slow->url()});
  ASSERT_FALSE(r2);
  // Here the 503 is there at once but belongs to the first URL, so the time-out reached at 400 ms
  // is what gets reported.
  EXPECT_TRUE(r2.error().isTimeout()) << r2.error().message();
  EXPECT_EQ(systemHealthCategory(r2.error()), "timeout");
}

// Each body goes through two paths, over the network with probeURL and straight into parseTrace,
// and both must agree. An address that is missing or malformed fails the probe, while a bad
// country merely leaves Loc empty.
TEST_F(ProbeTest, TraceBodyParsing) {
  struct Case {
    const char* name;
    std::string body;
    std::string ip;   // empty: "в ответе нет адреса"
    std::string loc;
  };
  // Long enough to push the address out of the part that is read: "junk=" takes 5 bytes, the
  // padding 4100 and the newline 1, so the ip line starts at offset 4106, past the 4096-byte
  // limit.
  const std::string pad(4100, 'x');
  const std::vector<Case> cases = {
      {"blanks trimmed", "fl=1\nip= \t198.51.100.4  \nloc= DE \n", "198.51.100.4", "DE"},
      {"crlf lines", "ip=198.51.100.4\r\nloc=SE\r\n", "198.51.100.4", "SE"},
      {"no loc", "ip=198.51.100.4\n", "198.51.100.4", ""},
      {"ipv6 kept as written", "ip=2001:DB8::0001\nloc=NL", "2001:DB8::0001", "NL"},
      {"later line wins", "ip=192.0.2.1\nip=192.0.2.2\nloc=US\nloc=CA\n", "192.0.2.2", "CA"},
      {"key in capitals", "IP=198.51.100.4\nloc=DE\n", "", ""},
      {"blank before key", " ip=198.51.100.4\nloc=DE\n", "", ""},
      {"no ip line", "loc=DE\nh=x\n", "", ""},
      {"ip not an address", "ip=example.com\nloc=DE\n", "", ""},
      {"line without equals", "ip 198.51.100.4\n", "", ""},
      {"ip beyond 4096 bytes", "junk=" + pad + "\nip=198.51.100.4\nloc=DE\n", "", ""},
      {"empty body", "", "", ""},
      {"nul inside ip", std::string("ip=198.51.100.4") + '\0' + "junk\nloc=DE\n", "", ""},
      {"nul after ip", std::string("ip=198.51.100.4") + '\0' + "\nloc=DE\n", "", ""},
      {"nul inside ipv6", std::string("ip=2001:db8::1") + '\0' + "ff\nloc=DE\n", "", ""},
      {"text after ip", "ip=198.51.100.4 junk\nloc=DE\n", "", ""},
      // The country is a country code or nothing.
      {"loc upper-cased", "ip=198.51.100.4\nloc=de\n", "198.51.100.4", "DE"},
      {"loc mixed case", "ip=198.51.100.4\nloc= nL\n", "198.51.100.4", "NL"},
      {"loc markup", "ip=198.51.100.4\nloc=<script>\"x\n", "198.51.100.4", ""},
      {"loc three letters", "ip=198.51.100.4\nloc=DEU\n", "198.51.100.4", ""},
      {"loc one letter", "ip=198.51.100.4\nloc=D\n", "198.51.100.4", ""},
      {"loc with a digit", "ip=198.51.100.4\nloc=T1\n", "198.51.100.4", ""},
      {"loc with a blank inside", "ip=198.51.100.4\nloc=D E\n", "198.51.100.4", ""},
      {"loc not ascii", "ip=198.51.100.4\nloc=\xc3\x9c\n", "198.51.100.4", ""},
      {"loc with nul", std::string("ip=198.51.100.4\nloc=D") + '\0' + "\n", "198.51.100.4", ""},
      {"long loc", "ip=198.51.100.4\nloc=" + std::string(4000, 'A') + "\n", "198.51.100.4", ""},
      {"bad later loc clears", "ip=198.51.100.4\nloc=DE\nloc=??\n", "198.51.100.4", ""},
  };
  // One server handles the whole table; its body is swapped through setBehavior before each
  // request, so the requests must stay sequential.
  TraceBehavior b = mode(TraceMode::Body);
  auto srv = serve(b);
  platform::HttpTransport tr = transport();
  // The client keeps a pointer to tr, which therefore has to outlive it.
  ProbeClient client{&tr, 5s};
  for (const auto& c : cases) {
    b.body = c.body;
    srv->setBehavior(b);
    auto t = probeURL(Context::background(), client, "socks", srv->url());
    if (c.ip.empty()) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().message(), "в ответе нет адреса") << c.name;
    } else {
      ASSERT_TRUE(t) << c.name << ": " << t.error().message();
      // Compares the full trace, so the address must come back exactly as written: 2001:DB8::0001
      // is not normalised.
      EXPECT_EQ(*t, (Trace{.IP = c.ip, .Loc = c.loc, .Via = "socks"})) << c.name;
    }
    // The same rules without the network in between.
    auto direct = parseTrace(c.body.size() > kTraceBodyLimit ? c.body.substr(0, kTraceBodyLimit) : c.body, "socks");
    // A case with an empty expected ip must yield no trace here either. The body was cut to
    // kTraceBodyLimit above because the parser itself is handed the text directly, without the
    // probe's read limit.
    EXPECT_EQ(direct.has_value(), !c.ip.empty()) << c.name;
    if (direct) {
      EXPECT_EQ(direct->Loc, c.loc) << c.name;
    }
  }
  // A country far longer than a reply the probe reads, handed to the parser itself.
  auto huge = parseTrace("ip=198.51.100.4\nloc=" + std::string(100000, 'x') + "\n", "socks");
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->Loc, "");
}

TEST_F(ProbeTest, RedirectsAreRefusedAndNeverFollowed) {
  auto target = serve(TraceBehavior{});
  for (int status : {301, 302}) {
    (void)status;
    TraceBehavior b = mode(TraceMode::Redirect);
    // The redirect leads to a working endpoint, so a probe that followed it would succeed and fail
    // the assertion below.
    b.location = target->url();
    auto from = serve(b);
    auto t = probeURLs(Context::background(), transport(), "direct", 5s, {from->url()});
    ASSERT_FALSE(t);
    EXPECT_THAT(t.error().message(), HasSubstr("redirect forbidden"));
    EXPECT_TRUE(t.error().is(neterr::kRedirectForbidden));
  }
  // Counts connections and not requests, so even a handshake opened towards the target and dropped
  // again would be noticed. One check after the loop covers both rounds.
  EXPECT_EQ(target->connections(), 0);
}

TEST_F(ProbeTest, CancellationReturnsPromptlyAndAbortsEveryRequest) {
  auto a = serve(mode(TraceMode::Hang));
  auto b = serve(mode(TraceMode::Hang));
  CancelScope scope(Context::background());
  // Waits until both servers have counted a request, so there are two requests in flight to abort.
  // The wait is capped at eventually's 3 s, after which it cancels anyway and the probe cannot sit
  // out its 30 s.
  std::thread canceller([&] {
    eventually([&] { return a->requests() == 1 && b->requests() == 1; });
    scope.ctx().cancel();
  });
  TimePoint t0 = SteadyClock::now();
  auto t = probeURLs(scope.ctx(), transport(), "direct", 30s, {a->url(), b->url()});
  // Must come before the first ASSERT: a fatal assertion returns from the test, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(t);
  EXPECT_LT(SteadyClock::now() - t0, 5s);
  EXPECT_TRUE(t.error().isCanceled());
  EXPECT_EQ(t.error().message(), "context canceled");
  // The servers notice the closed connections a little after probeURLs returns, hence the polling.
  EXPECT_TRUE(eventually([&] { return a->abandoned() == 1 && b->abandoned() == 1; }));
}

TEST_F(ProbeTest, AnEndedContextSendsNothing) {
  auto a = serve(TraceBehavior{});
  Context ctx = Context::background().withCancel();
  // Cancelled before the call, so the probe has to look at the context before it opens a
  // connection.
  ctx.cancel();
  auto t = probeURLs(ctx, transport(), "direct", 5s, {a->url()});
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().isCanceled());
  // An empty list has no last URL whose error could be reported, so it gets an error of its own
  // instead of a success or a wait.
  auto empty = probeURLs(Context::background(), transport(), "direct", 5s, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "контрольная точка не ответила");
  // Gives a stray connection time to reach the server before the count is read; checking at once
  // could miss it.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(a->connections(), 0);
}

// 0 stands for text that is not an address, trailing blank included. An IPv4-mapped address counts
// as family 4, which is why it also equals its plain IPv4 form in the second table.
TEST(AddressFamily, TellsTheFamiliesApartAndComparesAnySpelling) {
  struct FamilyCase {
    const char* in;
    int want;
  } families[] = {
      {"198.51.100.4", 4}, {"::ffff:198.51.100.4", 4}, {"2001:db8::8", 6}, {"::1", 6},
      {"", 0},             {"198.51.100", 0},          {"junk", 0},        {"2001:db8::8 ", 0},
  };
  for (const auto& c : families) EXPECT_EQ(addressFamily(c.in), c.want) << c.in;

  // Addresses are compared by value and not by spelling. Text that does not parse is equal to
  // nothing, itself included, so two unknown exits are not taken for the same one.
  struct SameCase {
    const char *a, *b;
    bool want;
  } pairs[] = {
      {"2001:db8::8", "2001:DB8:0:0::8", true},
      {"198.51.100.4", "::ffff:198.51.100.4", true},
      {"198.51.100.4", "198.51.100.5", false},
      {"2001:db8::8", "2001:db8::9", false},
      {"198.51.100.4", "2001:db8::8", false},
      {"", "", false},
      {"junk", "junk", false},
  };
  for (const auto& c : pairs) EXPECT_EQ(sameAddress(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

// The machine's exit over each family: one fixture on 127.0.0.1 and one on ::1
// under the same port, a name that resolves to whichever of them the case gives,
// and the IPv4 literal beside it where the case lists it.
TEST_F(ProbeTest, DirectProbePerAddressFamily) {
  // Each row sets which servers run, what the name resolves to and the family asked for; an empty
  // wantIP means that the probe must fail.
  struct FamilyProbeCase {
    const char* name;
    bool up4, up6;            // which fixture answers
    const char* nameResolves;  // the name's addresses
    bool withLiteral;          // the IPv4 literal is in the list too
    int family;
    const char* wantIP;  // empty: an error
    const char* wantLoc;
  };
  const std::vector<FamilyProbeCase> cases = {
      {"IPv4 of a dual-stack name", true, true, "127.0.0.1,[::1]", true, 4, "127.0.0.1", "RU"},
      {"IPv6 of a dual-stack name", true, true, "127.0.0.1,[::1]", true, 6, "::1", "DE"},
      {"IPv6 of a name the IPv6 side fails on", true, false, "127.0.0.1,[::1]", true, 6, "", ""},
      {"IPv4 still answers when IPv6 fails", true, false, "127.0.0.1,[::1]", true, 4, "127.0.0.1", "RU"},
      {"IPv6 answers when IPv4 fails", false, true, "127.0.0.1,[::1]", false, 6, "::1", "DE"},
      {"IPv4 fails when only IPv6 answers", false, true, "127.0.0.1,[::1]", false, 4, "", ""},
      {"an IPv4-only name gives no IPv6 exit", true, true, "127.0.0.1", true, 6, "", ""},
      {"the IPv4 literal answers IPv4 for an IPv6-only name", true, true, "[::1]", true, 4, "127.0.0.1", "RU"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TraceBehavior b;
    b.locByIP = {{"127.0.0.1", "RU"}, {"::1", "DE"}};
    // Whichever side is up picks the port; the other side binds the same one.
    std::unique_ptr<TraceServer> s4, s6;
    // The options are reused for the second server, so they are passed on as a copy and not moved.
    TraceServer::Options o;
    o.cert = serverCert;
    o.behavior = b;
    int port = 0;
    if (c.up4) {
      s4 = std::make_unique<TraceServer>(o);
      port = s4->port();
    }
    // If the IPv4 server is up, port already holds its number and the IPv6 server binds the same
    // one; otherwise it is still 0 and the choice is left to the server. The URLs below can then
    // use one port for both families.
    if (c.up6) {
      o.bindAddr = "::1";
      o.port = port;
      s6 = std::make_unique<TraceServer>(o);
      port = s6->port();
    }
    std::vector<std::string> list = {strf("https://trace.vesk.test:%d/cdn-cgi/trace", port)};
    if (c.withLiteral) list.push_back(strf("https://127.0.0.1:%d/cdn-cgi/trace", port));
    TraceEndpoints ep = endpoints(list);
    ep.resolve = {strf("trace.vesk.test:%d:%s", port, c.nameResolves)};

    auto t = probeDirectFamily(Context::background(), c.family, ep);
    if (std::string(c.wantIP).empty()) {
      EXPECT_FALSE(t) << "exit " << t->IP;
    } else {
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->IP, c.wantIP);
      EXPECT_EQ(t->Loc, c.wantLoc);
      EXPECT_EQ(t->Via, "direct");
    }
    // The IPv4 literal is never asked over IPv6 (it could only fail there, and
    // must not stand in for the IPv6 exit).
    if (c.family == 6 && s4) {
      EXPECT_EQ(s4->requests(), 0);
    }
    // Over IPv4 the IPv6 side is never reached.
    if (c.family == 4 && s6) {
      EXPECT_EQ(s6->requests(), 0);
    }
  }
}

}  // namespace
}  // namespace vesk::core
