/*
 * Runs the manifest download against local TLS servers that answer under the mirrors' host names.
 * A test first calls serve to start one server per handler, then client, which maps the mirror
 * hosts to the servers running at that moment; the order cannot be swapped. The fetch helper walks
 * the mirrors through fetchManifest, while direct calls to get expose the error of a single
 * request, which the walk would otherwise skip over. Request and connection counts on the servers
 * show who was contacted.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/format.h"
#include "desktopupdate/fetch.h"
#include "desktopupdate/https_fixture.h"
#include "desktopupdate/mirrors.h"
#include "desktopupdate/outcome.h"
#include "desktopupdate/signing.h"
#include "support/scratch_dir.h"

namespace vesk::desktopupdate {
namespace {

using namespace std::chrono_literals;
using testing::CertAuthority;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::HttpsServer;
using testing::outcome;
using testing::TestKey;

// The certificates also cover elsewhere.test, so a redirect there would not fail on the host name
// and hide whether it was followed.
const std::vector<std::string> kNames = {std::string(kMirrorHosts[0]), std::string(kMirrorHosts[1]),
                                         std::string(kMirrorHosts[2]), "elsewhere.test"};

// The fields are status, body, headers and a delay before the answer.
HttpResponse status(int code) { return {code, "", {}, 0ms}; }
HttpResponse body(std::string b) { return {200, std::move(b), {}, 0ms}; }

// Three loopback fixtures standing in for the three mirror hosts, reached under
// their real names (certificates included) through CONNECT_TO.
class FetchTest : public ::testing::Test {
 protected:
  vesk::testing::ScratchDir tmp_{vesk::testing::kMemoryScratch};
  CertAuthority ca_{tmp_.path(), "vesk-test-ca"};
  TestKey key_;
  // Signed with key_, whose public half fetch passes on, so key_ must be declared before it.
  std::string good_ = key_.envelope(testing::manifestJSON("2.0.0").dump());
  std::vector<std::unique_ptr<HttpsServer>> mirrors_;

  // The position of a handler decides which mirror it plays, and mirrors are tried in that order.
  // There are three host names, so pass at most three handlers.
  void serve(std::vector<HttpsServer::Handler> handlers) {
    for (auto& h : handlers) mirrors_.push_back(std::make_unique<HttpsServer>(ca_, kNames, std::move(h)));
  }
  std::unique_ptr<Client> client(std::vector<std::string> extra = {}) {
    CurlOptions o;
    o.caFile = ca_.caFile();
    // With fewer than three servers the remaining hosts get no mapping.
    for (size_t i = 0; i < mirrors_.size(); ++i) o.connectTo.push_back(mirrors_[i]->connectTo(std::string(kMirrorHosts[i])));
    for (auto& e : extra) o.connectTo.push_back(e);
    return newCurlClient(o);
  }
  Result<FetchedManifest> fetch(Client& c, Duration perMirror = kManifestMirrorLimit) {
    // Two limits apply: perMirror for each mirror and 30 seconds for the whole walk.
    return fetchManifest(Context::background().withTimeout(30s), c, key_.pub(), "macos", perMirror);
  }
};

TEST_F(FetchTest, SkipsAFailingMirrorAndUsesTheNext) {
  serve({[](const HttpRequest&) { return status(503); }, [&](const HttpRequest&) { return body(good_); },
         [](const HttpRequest&) { return status(500); }});
  auto c = client();
  auto r = fetch(*c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->envelope, good_);
  EXPECT_EQ(r->release, testing::releaseFor("2.0.0", "macos"));
  // The first mirror with a valid manifest ends the walk, so the third is not even connected to.
  EXPECT_EQ(mirrors_[2]->connections(), 0);

  for (int i = 0; i < 2; ++i) {
    auto reqs = mirrors_[i]->requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, "/win/updates/manifest.json");
    // The request carries the mirror's real name although the connection goes to a loopback port.
    EXPECT_EQ(reqs[0].headers["host"], kMirrorHosts[i]);
    EXPECT_EQ(reqs[0].headers["cache-control"], "no-cache");
    EXPECT_EQ(reqs[0].headers["user-agent"], "VESK-desktop-updater/1");
  }
}

TEST_F(FetchTest, RedirectIsRefusedAndItsTargetNeverContacted) {
  // The target would serve a valid manifest, so following the redirect would look like success;
  // only its connection count gives it away.
  HttpsServer target(ca_, kNames, [&](const HttpRequest&) { return body(good_); });
  serve({[](const HttpRequest&) {
           return HttpResponse{302, "", {{"Location", "https://elsewhere.test/win/updates/manifest.json"}}, 0ms};
         },
         [](const HttpRequest&) { return status(404); }, [&](const HttpRequest&) { return body(good_); }});
  auto c = client({target.connectTo("elsewhere.test")});

  // Called without an argument, manifestURL leads to the first mirror, here the one that
  // redirects. A sink that returns true asks for more data.
  auto direct = c->get(Context::background(), manifestURL(), [](std::string_view) -> Result<bool> { return true; });
  ASSERT_FALSE(direct);
  EXPECT_TRUE(direct.error().is(kRedirectForbidden)) << direct.error().message();
  EXPECT_EQ(outcome(direct.error()), "Refused: redirect forbidden");

  auto r = fetch(*c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(mirrors_[2]->requests().size(), 1u);
  EXPECT_EQ(target.connections(), 0);
}

TEST_F(FetchTest, UnauthenticatedMirrorsAreSkipped) {
  TestKey stranger;
  // Pads a valid envelope with spaces to exactly one byte over kMaxEnvelope. good_ must be shorter
  // than that, or the unsigned subtraction wraps.
  std::string oversized = good_ + std::string(kMaxEnvelope + 1 - good_.size(), ' ');
  serve({[&](const HttpRequest&) { return body(stranger.envelope(testing::manifestJSON("9.0.0").dump())); },
         [&](const HttpRequest&) { return body(oversized); },
         // A body far past the limit: only the first 65537 bytes are read.
         [&](const HttpRequest&) { return body(good_ + std::string(4 << 20, ' ')); }});
  auto c = client();
  auto r = fetch(*c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no authenticated update mirror");
  // Each mirror is asked exactly once; a failed one is not tried again.
  for (auto& m : mirrors_) EXPECT_EQ(m->requests().size(), 1u);
}

TEST_F(FetchTest, OtherStatusesAndUntrustedCertificatesAreSkipped) {
  vesk::testing::ScratchDir otherDir{vesk::testing::kMemoryScratch};
  CertAuthority impostor(otherDir.path(), "impostor-ca");
  // It has the right host names but an issuer that is not in the client's CA file, so the failure
  // comes from the issuer and not from the name.
  HttpsServer wrongCA(impostor, kNames, [&](const HttpRequest&) { return body(good_); });
  serve({[](const HttpRequest&) { return status(204); }, [](const HttpRequest&) { return status(503); },
         [&](const HttpRequest&) { return body(good_); }});
  CurlOptions o;
  o.caFile = ca_.caFile();
  // The impostor takes the first mirror's place; mirrors_[0] with its 204 is reached only through
  // the second client further down.
  o.connectTo = {wrongCA.connectTo(std::string(kMirrorHosts[0])), mirrors_[1]->connectTo(std::string(kMirrorHosts[1])),
                 mirrors_[2]->connectTo(std::string(kMirrorHosts[2]))};
  auto c = newCurlClient(o);
  auto tls = c->get(Context::background(), manifestURL(), [](std::string_view) -> Result<bool> { return true; });
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().has(ErrKind::TLS)) << tls.error().message();
  // The handshake fails before any HTTP is sent, so the impostor never sees a request.
  EXPECT_TRUE(wrongCA.requests().empty());

  auto r = fetch(*c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->envelope, good_);

  auto noContent = client();
  auto s = noContent->get(Context::background(), manifestURL(), [](std::string_view) -> Result<bool> { return true; });
  ASSERT_FALSE(s);
  // A 204 counts as a failure too, although it is in the success range: it carries no manifest.
  EXPECT_TRUE(s.error().is(kHTTPStatus)) << s.error().message();
  EXPECT_EQ(outcome(s.error()), "Transient: http status");
}

TEST_F(FetchTest, SlowMirrorIsAbandonedAfterItsLimit) {
  serve({[&](const HttpRequest&) { return HttpResponse{200, good_, {}, 3000ms}; },
         [&](const HttpRequest&) { return body(good_); }});
  auto c = client();
  auto start = std::chrono::steady_clock::now();
  auto r = fetch(*c, 300ms);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(mirrors_[1]->requests().size(), 1u);
  // The bound lies below the 3000 ms delay, so waiting out the slow mirror fails the test, while
  // 300 ms plus a normal request leaves ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(FetchTest, CancellationEndsTheRequestPromptly) {
  serve({[&](const HttpRequest&) { return HttpResponse{200, good_, {}, 3000ms}; }});
  auto c = client();
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = c->get(ctx, manifestURL(), [](std::string_view) -> Result<bool> { return true; });
  // Joined before the first ASSERT: an early return with the thread still joinable would terminate
  // the whole test program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().isCanceled()) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
}

TEST_F(FetchTest, PlainHttpIsNeverSent) {
  serve({[&](const HttpRequest&) { return body(good_); }});
  auto c = client();
  const std::string url = strf("http://127.0.0.1:%d/win/updates/manifest.json", mirrors_[0]->port());
  auto r = c->get(Context::background(), url, [](std::string_view) -> Result<bool> { return true; });
  ASSERT_FALSE(r);
  // The URL points at a port that is really listening, so zero connections means the scheme was
  // rejected before anything was opened.
  EXPECT_EQ(mirrors_[0]->connections(), 0);
}

TEST_F(FetchTest, SinkDecidesHowMuchIsReadAndItsErrorEndsTheRequest) {
  const std::string big(1 << 20, 'x');
  serve({[&](const HttpRequest&) { return body(big); }});
  auto c = client();
  std::string got;
  auto stopped = c->get(Context::background(), manifestURL(), [&](std::string_view piece) -> Result<bool> {
    got.append(piece);
    return got.size() < 1000;
  });
  // A sink that returns false stops the transfer early, and that counts as success, not as an
  // error.
  ASSERT_TRUE(stopped) << stopped.error().message();
  EXPECT_GE(got.size(), 1000u);
  // The size of a piece is up to the transport, so the amount read is only bounded: at least 1000
  // bytes, but less than the full 1 MiB.
  EXPECT_LT(got.size(), big.size());

  auto refused = c->get(Context::background(), manifestURL(), [](std::string_view) -> Result<bool> {
    return fail("archive larger than announced", ErrKind::Integrity);
  });
  ASSERT_FALSE(refused);
  // The sink's own error comes back with its kind and message intact.
  EXPECT_EQ(outcome(refused.error()), "Integrity: archive larger than announced");
}

}  // namespace
}  // namespace vesk::desktopupdate
