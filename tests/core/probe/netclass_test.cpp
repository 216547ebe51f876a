// Probe failures made for real against local fixtures, and how the health and
// verification diagnostics classify them.
#include "core/probe/netclass.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <thread>

#include "common/format.h"
#include "core/proc/ports.h"
#include "core/probe/probe.h"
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

// One Fixture serves the whole table. Member order matters: caFile is initialised from ca and dir,
// so both must be declared before it. Servers are handed to the caller, and each case keeps its
// server alive until probeURLs has returned.
struct Fixture {
  TestCA ca;
  vesk::testing::ScratchDir dir{vesk::testing::kSharedScratch};
  std::string caFile = ca.writeCAFile(dir.path());

  std::unique_ptr<TraceServer> serve(TraceMode m, fakes::CertPair cert) {
    TraceServer::Options o;
    o.cert = std::move(cert);
    o.behavior.mode = m;
    return std::make_unique<TraceServer>(std::move(o));
  }
  std::unique_ptr<TraceServer> serve(TraceMode m) { return serve(m, ca.issue({"localhost"}, {"127.0.0.1"})); }
  // A new transport per call lets a case shorten connectTimeout or tlsTimeout on its own copy
  // without changing the limits of the cases after it.
  platform::HttpTransport tr() const {
    platform::HttpTransport t;
    t.caFile = caFile;
    return t;
  }
};

// A listener whose accept queue is full: further connection attempts hang.
struct FullListener {
  int fd = -1;
  std::vector<int> held;
  int port = 0;
  FullListener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, 0);
    // The bind above left the port at 0, so the kernel picked one. It has to be read back both for
    // the sockets below, which connect through sa, and for the URL built by the case.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    // With a backlog of 0, a few connections that nobody accepts are enough to fill the queue. The
    // sockets are non-blocking because a blocking connect past the full queue would hang the
    // constructor itself.
    for (int i = 0; i < 4; ++i) {
      int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      held.push_back(c);
    }
    // Leaves the handshakes time to settle in the queue, since the non-blocking connects return
    // before they finish.
    std::this_thread::sleep_for(50ms);
  }
  ~FullListener() {
    // The held sockets must stay open for the life of the object: they are what keeps the queue
    // occupied.
    for (int c : held) ::close(c);
    ::close(fd);
  }
};

// One row of the table: make provokes the failure and returns its error, or nullopt for success.
// The same error is then given to both classifiers, which may name it differently; a refused port
// is "connect" for health and "network" for verification.
struct Case {
  const char* name;
  std::function<std::optional<Error>(Fixture&)> make;
  const char* health;
  const char* verification;
  // Optional check of the error's identity, so a row cannot pass by landing in the right category
  // for the wrong reason. Rows that set it must produce an error.
  std::function<bool(const Error&)> extra = nullptr;
};

std::optional<Error> errorOf(const Result<Trace>& r) {
  if (r) return std::nullopt;
  return r.error();
}

TEST(ProbeErrorCategories, RealFailuresAreClassified) {
  const std::vector<Case> cases = {
      {"no error", [](Fixture&) { return std::optional<Error>(); }, "exit_mismatch", "exit_mismatch"},
      {"unresolvable name",
       [](Fixture& f) {
         return errorOf(probeURLs(Context::background(), f.tr(), "system", 5s,
                                  {"https://nohost.vesk.test:8443/cdn-cgi/trace"}));
       },
       "dns", "dns", [](const Error& e) { return e.has(ErrKind::Resolve); }},
      {"self-signed certificate",
       [](Fixture& f) {
         // Self-signed, so it does not chain to the fixture's CA in caFile, although its name
         // matches the URL. The failure is therefore about the issuer and not the host.
         auto s = f.serve(TraceMode::Trace, TestCA::selfSigned({"localhost"}));
         return errorOf(probeURLs(Context::background(), f.tr(), "direct", 5s, {s->url("localhost")}));
       },
       "tls", "tls", [](const Error& e) { return e.is(neterr::kTLSUnknownAuthority); }},
      {"certificate for another host",
       [](Fixture& f) {
         // Issued by the trusted CA but for another name: the chain verifies and the host name is
         // what remains to fail.
         auto s = f.serve(TraceMode::Trace, f.ca.issue({"other.vesk.test"}));
         return errorOf(probeURLs(Context::background(), f.tr(), "direct", 5s, {s->url("localhost")}));
       },
       "tls", "tls", [](const Error& e) { return e.is(neterr::kTLSHostname); }},
      {"peer speaks plain HTTP",
       [](Fixture& f) {
         auto s = f.serve(TraceMode::Plain);
         // The URL is written out with https by hand so that the client starts a TLS handshake
         // with a peer that answers in plain text.
         std::string url = "https://127.0.0.1:" + std::to_string(s->port()) + "/cdn-cgi/trace";
         return errorOf(probeURLs(Context::background(), f.tr(), "direct", 5s, {url}));
       },
       "tls", "tls", [](const Error& e) { return e.is(neterr::kTLSRecordHeader); }},
      {"refused port",
       [](Fixture& f) {
         // Nothing listens on the port freePort returns, so the kernel refuses the connection at
         // once and no time limit is involved.
         auto port = freePort();
         std::string url = strf("https://127.0.0.1:%d/cdn-cgi/trace", *port);
         return errorOf(probeURLs(Context::background(), f.tr(), "direct", 5s, {url}));
       },
       "connect", "network", [](const Error& e) { return e.hasErrno(ECONNREFUSED); }},
      {"connection reset",
       [](Fixture& f) {
         // The reset may meet the client while it reads or while it writes, hence the check below
         // takes ECONNRESET as well as EPIPE.
         auto s = f.serve(TraceMode::Reset);
         return errorOf(probeURLs(Context::background(), f.tr(), "direct", 5s, {s->url()}));
       },
       "read", "network", [](const Error& e) { return e.hasErrno(ECONNRESET) || e.hasErrno(EPIPE); }},
      {"connect time-out",
       [](Fixture& f) {
         FullListener full;
         auto tr = f.tr();
         // Far below the 5 s request limit, so the dial limit fires first and the error carries
         // the dial operation.
         tr.connectTimeout = 300ms;
         return errorOf(probeURLs(Context::background(), tr, "direct", 5s,
                                  {strf("https://127.0.0.1:%d/cdn-cgi/trace", full.port)}));
       },
       "connect", "timeout", [](const Error& e) { return e.isTimeout() && e.is(neterr::kOpDial); }},
      {"TLS handshake time-out",
       [](Fixture& f) {
         auto s = f.serve(TraceMode::SilentAccept);
         auto tr = f.tr();
         // Again shorter than the 5 s request limit: the connection is accepted, and the handshake
         // limit is the one that ends it.
         tr.tlsTimeout = 300ms;
         return errorOf(probeURLs(Context::background(), tr, "direct", 5s, {s->url()}));
       },
       "timeout", "timeout", nullptr},
      {"request limit",
       [](Fixture& f) {
         auto s = f.serve(TraceMode::Hang);
         return errorOf(probeURLs(Context::background(), f.tr(), "direct", 300ms, {s->url()}));
       },
       "timeout", "timeout", nullptr},
      {"caller's deadline",
       [](Fixture& f) {
         auto s = f.serve(TraceMode::Hang);
         // The caller's 300 ms runs out long before the 10 s request limit, which makes the
         // context the source of the error, as its message shows.
         Context ctx = Context::background().withTimeout(300ms);
         return errorOf(probeURLs(ctx, f.tr(), "direct", 10s, {s->url()}));
       },
       "timeout", "timeout", [](const Error& e) { return e.message() == "context deadline exceeded"; }},
      {"cancellation",
       [](Fixture& f) {
         auto s = f.serve(TraceMode::Hang);
         Context ctx = Context::background().withCancel();
         // Cancels once the server has counted the request, so the cancellation hits one in flight
         // and not a probe that has yet to start. The thread uses s and ctx by reference and must
         // be joined before either goes away.
         std::thread t([&] {
           while (s->requests() == 0) std::this_thread::sleep_for(5ms);
           ctx.cancel();
         });
         auto r = probeURLs(ctx, f.tr(), "direct", 10s, {s->url()});
         t.join();
         return errorOf(r);
       },
       "canceled", "canceled", nullptr},
  };
  Fixture f;
  for (const auto& c : cases) {
    auto err = c.make(f);
    EXPECT_EQ(systemHealthCategory(err), c.health) << c.name << ": " << (err ? err->message() : "ok");
    EXPECT_EQ(darwinSystemVerificationCategory(err), c.verification) << c.name;
    // The error must exist before extra dereferences it; a missing one stops the test here.
    if (c.extra) {
      ASSERT_TRUE(err) << c.name;
      EXPECT_TRUE(c.extra(*err)) << c.name << ": " << err->message();
    }
    // The classification survives more wrapping by callers.
    if (err) {
      EXPECT_EQ(systemHealthCategory(errorf("попытка 3: %w", *err)), c.health) << c.name;
    }
  }
}

}  // namespace
}  // namespace vesk::core
