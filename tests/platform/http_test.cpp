// The HTTP client beyond what the probes use: methods with bodies, header
// access, body caps and streaming, redirects returned as replies, and the
// environment's proxy settings ignored.
#include "platform/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/proc/isolated_main.h"
#include "fakes/trace/trace_server.h"
#include "support/scratch_dir.h"

namespace vesk::platform {
namespace {

using namespace std::chrono_literals;
using fakes::TraceMode;

// Nothing this program sends can leave loopback.
const auto* const kIsolated = ::testing::AddGlobalTestEnvironment(new vesk::testing::IsolatedNetwork);

struct HttpFixture : ::testing::Test {
  fakes::TestCA ca;
  vesk::testing::ScratchDir dir{vesk::testing::kSharedScratch};
  std::string caFile = ca.writeCAFile(dir.path());
  std::unique_ptr<fakes::TraceServer> serve(fakes::TraceBehavior b) {
    fakes::TraceServer::Options o;
    o.cert = ca.issue({"localhost"}, {"127.0.0.1"});
    o.behavior = std::move(b);
    return std::make_unique<fakes::TraceServer>(o);
  }
  HttpTransport tr() const {
    HttpTransport t;
    t.caFile = caFile;
    return t;
  }
};

TEST_F(HttpFixture, SendsMethodHeadersAndBody) {
  auto s = serve({});
  HttpRequest req;
  req.method = "PATCH";
  req.url = s->url("127.0.0.1", "/configs");
  req.headers = {{"Authorization", "Bearer 00ff"}, {"Content-Type", "application/json"}};
  req.body = R"({"mode":"lost"})";
  req.timeout = 5s;
  auto r = httpDo(Context::background(), tr(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_EQ(s->lastRequestLine(), "PATCH /configs HTTP/1.1");
  EXPECT_EQ(s->lastBody(), R"({"mode":"lost"})");
  EXPECT_EQ(s->lastHeaders()["authorization"], "Bearer 00ff");
}

TEST_F(HttpFixture, BodyCapAndStreamingSink) {
  fakes::TraceBehavior b;
  b.mode = TraceMode::Body;
  b.body = std::string(10000, 'a') + "tail";
  auto s = serve(b);
  HttpRequest req;
  req.url = s->url();
  req.maxBody = 100;
  auto r = httpDo(Context::background(), tr(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, std::string(100, 'a'));
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->bodyErr);

  std::string streamed;
  req.maxBody = 0;
  req.onBody = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  r = httpDo(Context::background(), tr(), req);
  ASSERT_TRUE(r);
  EXPECT_EQ(streamed, b.body);
  EXPECT_TRUE(r->body.empty());
}

TEST_F(HttpFixture, RedirectReturnedWhenNotRefused) {
  fakes::TraceBehavior b;
  b.mode = TraceMode::Redirect;
  b.location = "https://127.0.0.1:1/elsewhere";
  auto s = serve(b);
  HttpRequest req;
  req.url = s->url();
  req.refuseRedirects = false;
  auto r = httpDo(Context::background(), tr(), req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("Location"), "https://127.0.0.1:1/elsewhere");
}

TEST_F(HttpFixture, EnvironmentProxySettingsAreIgnored) {
  auto s = serve({});
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(v, "http://127.0.0.1:9", 1);
  HttpRequest req;
  req.url = s->url();
  auto r = httpDo(Context::background(), tr(), req);
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "ALL_PROXY", "all_proxy"}) ::unsetenv(v);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(s->requests(), 1);
}

}  // namespace
}  // namespace vesk::platform
