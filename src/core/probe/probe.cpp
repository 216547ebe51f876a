/*
 * Learns the public address and country a trace endpoint sees, by racing HTTPS requests and
 * keeping the first reply that parses. The probe entry points differ in transport, time limit, URL
 * list and the label stored in the result; they all end in one racing function, which runs a
 * thread per URL and collects the outcomes through a shared queue. The address helpers bring IPv4
 * and IPv6 texts to one 16-byte form, so exits are compared by value and not by spelling.
 */
#include "core/probe/probe.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "common/format.h"
#include "common/queue.h"
#include "common/scope_exit.h"

namespace vesk::core {

namespace {

std::string_view trimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole text must be the address: inet_pton reads a C string, so a NUL would
// end the check early while the text kept (and later compared) holds what follows.
bool isIP(const std::string& s) {
  if (s.find('\0') != std::string::npos) return false;
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The reply comes from whoever answers at the far end of the tunnel, and its
// country ends up in the published state and the log: only a country code (two
// ASCII letters) is taken, upper-cased; anything else means no country.
std::string countryCode(std::string_view s) {
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  if (s.size() != 2 || !letter(s[0]) || !letter(s[1])) return {};
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return out;
}

}  // namespace

std::string MaskIP(std::string_view text) {
  std::string s(text);
  unsigned char b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) return strf("%d.%d.x.x", int(b[0]), int(b[1]));
  if (::inet_pton(AF_INET6, s.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(mapped, mapped + 12, b)) return strf("%d.%d.x.x", int(b[12]), int(b[13]));
    return "IPv6";
  }
  return "";
}

std::string Trace::MaskedIP() const { return MaskIP(IP); }

void to_json(nlohmann::json& j, const Trace& t) { j = nlohmann::json{{"loc", t.Loc}, {"via", t.Via}}; }

const TraceEndpoints& TraceEndpoints::production() {
  // Built once on first use; C++ makes this initialisation thread-safe, so concurrent probes can
  // share the reference.
  static const TraceEndpoints ep = [] {
    TraceEndpoints e;
    std::string web = strf("https://%s%s", kTraceWebHost, kTracePath);
    e.defaultList = {web, strf("https://%s%s", kTraceResolverIPv4, kTracePath)};
    e.systemList = {web, strf("https://%s%s", kTraceResolverHost, kTracePath)};
    return e;
  }();
  return ep;
}

platform::HttpTransport TraceEndpoints::apply(platform::HttpTransport tr) const {
  tr.caFile = caFile;
  tr.resolve = resolve;
  return tr;
}

platform::HttpTransport directTransport() { return platform::HttpTransport{}; }

platform::HttpTransport socksTransport(int port, const std::string& user, const std::string& password) {
  platform::HttpTransport tr;
  tr.socks = platform::SocksProxy{.host = "127.0.0.1", .port = port, .user = user, .password = password};
  return tr;
}

// Walks the body line by line: a last line without a newline still counts, lines without '=' are
// skipped, and a repeated key overwrites the earlier value.
Result<Trace> parseTrace(std::string_view body, const std::string& via) {
  std::string ip, loc;
  size_t start = 0;
  while (start < body.size()) {
    size_t nl = body.find('\n', start);
    std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    start = nl == std::string_view::npos ? body.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = line.substr(0, eq);
    if (key == "ip") ip = std::string(trimSpace(line.substr(eq + 1)));
    else if (key == "loc") loc = countryCode(trimSpace(line.substr(eq + 1)));
  }
  // Only the address decides success. A 200 reply without a valid one is an error, so in a race
  // the other URL can still win, while a missing country just leaves Loc empty.
  if (!isIP(ip)) return fail(Error(kErrNoAddress));
  return Trace{.IP = ip, .Loc = loc, .Via = via};
}

Result<Trace> probeURL(const Context& ctx, const ProbeClient& client, const std::string& via, const std::string& url) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}, {"Cache-Control", "no-cache"}};
  req.timeout = client.limit;
  req.maxBody = kTraceBodyLimit;
  req.refuseRedirects = true;
  // The transport pointer must be set by now, since its default of null is dereferenced here.
  auto resp = platform::httpDo(ctx, *client.transport, req);
  if (!resp) return fail(resp.error());
  // A failed body read still leaves whatever arrived usable.
  if (resp->status != 200) return fail(Error::sentinel(kTagHTTPStatus, strf("HTTP %d", resp->status)));
  return parseTrace(resp->body, via);
}

Result<Trace> probeURLs(const Context& ctx, const platform::HttpTransport& tr, const std::string& via,
                        Duration limit, const std::vector<std::string>& urls) {
  // Cancelling this child stops the requests without ending the caller's context, which is tested
  // separately below to tell an outside cancellation from an ordinary failure.
  CancelScope scope(ctx);
  const Context& child = scope.ctx();
  if (auto e = ctx.err()) return fail(*e);
  if (urls.empty()) return fail(Error(kErrNoEndpoint));

  struct UrlOutcome {
    size_t index;
    Result<Trace> trace;
  };
  // Room for every result: a losing task never waits to deliver.
  auto results = std::make_shared<BoundedQueue<UrlOutcome>>(urls.size());
  ProbeClient client{&tr, limit};
  std::vector<std::jthread> tasks;
  tasks.reserve(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    // The index is copied because the loop changes it while the thread runs. The other locals are
    // captured by reference, which holds only because every thread is joined before they are
    // destroyed.
    tasks.emplace_back([&, i, results] {
      results->tryPush(UrlOutcome{.index = i, .trace = probeURL(child, client, via, urls[i])});
    });
  }
  // The scope cancels the losers on every way out; the tasks are joined after
  // that (they end promptly once cancelled), so nothing outlives the call.
  ScopeExit joiner([&] {
    // Cancelling must precede the joins; otherwise a winner could not be returned until the
    // slowest request had finished or reached its limit.
    scope.ctx().cancel();
    for (auto& th : tasks)
      if (th.joinable()) th.join();
  });

  std::vector<std::optional<Error>> errs(urls.size());
  // Each task pushes one outcome, failure included, so this many pops see them all and none waits
  // for a result that is not coming.
  for (size_t got = 0; got < urls.size(); ++got) {
    auto r = results->pop(child);
    // A request aborted by the caller's cancellation reports it too; the
    // caller's own error is what it gets back.
    if (!r || ctx.done()) return fail(ctx.errOrCanceled());
    if (r->trace) return std::move(*r->trace);
    // Stored by list position, not arrival: if the second of two URLs fails first, its error is
    // still the one returned at the end.
    errs[r->index] = r->trace.error();
  }
  // Reached only when every URL has failed, so each slot is filled, and the list is not empty
  // because of the check at the top.
  return fail(*errs.back());
}

namespace {

// The family of the URL's host when it is an address literal, else 0.
int literalHostFamily(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  std::string_view rest = url.substr(start);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  // An IPv6 literal contains colons itself, so its brackets delimit it; cutting at the first
  // colon, as done below for a port, would break it.
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    return close == std::string_view::npos ? 0 : addressFamily(rest.substr(1, close - 1));
  }
  return addressFamily(rest.substr(0, rest.find(':')));
}

bool parseAddress(std::string_view text, unsigned char (&out)[16], int& family) {
  std::string s(text);
  if (s.find('\0') != std::string::npos) return false;
  unsigned char b[16];
  if (::inet_pton(AF_INET, s.c_str(), b) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::copy(mapped, mapped + 12, out);
    std::copy(b, b + 4, out + 12);
    family = 4;
    return true;
  }
  if (::inet_pton(AF_INET6, s.c_str(), out) == 1) {
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    family = std::equal(mapped, mapped + 12, out) ? 4 : 6;
    return true;
  }
  return false;
}

}  // namespace

int addressFamily(std::string_view ip) {
  unsigned char b[16];
  int family = 0;
  return parseAddress(ip, b, family) ? family : 0;
}

bool sameAddress(std::string_view a, std::string_view b) {
  unsigned char x[16], y[16];
  int fx = 0, fy = 0;
  return parseAddress(a, x, fx) && parseAddress(b, y, fy) && std::equal(x, x + 16, y);
}

bool DirectExits::holds(std::string_view ip) const {
  // Empty means unknown on both sides, so an exit that was not learnt can never match.
  if (ip.empty()) return false;
  for (const Trace* own : {&first, &other})
    if (!own->IP.empty() && (own->IP == ip || sameAddress(own->IP, ip))) return true;
  return false;
}

Result<Trace> probeDirectFamily(const Context& ctx, int family, const TraceEndpoints& ep) {
  std::vector<std::string> urls;
  for (const auto& u : ep.defaultList) {
    const int literal = literalHostFamily(u);
    if (literal == 0 || literal == family) urls.push_back(u);
  }
  platform::HttpTransport tr = ep.apply(directTransport());
  tr.family = family;
  return probeURLs(ctx, tr, kViaDirect, kProbeDirectLimit, urls);
}

Result<Trace> ProbeDirect(const Context& ctx, const TraceEndpoints& ep) {
  return probeURLs(ctx, ep.apply(directTransport()), kViaDirect, kProbeDirectLimit, ep.defaultList);
}

Result<Trace> ProbeSocks(const Context& ctx, int port, const std::string& user, const std::string& password,
                         const TraceEndpoints& ep) {
  return probeURLs(ctx, ep.apply(socksTransport(port, user, password)), kViaSocks, kProbeSocksLimit, ep.defaultList);
}

Result<Trace> ProbeSystem(const Context& ctx, const TraceEndpoints& ep) {
  // The transport is as proxyless as the direct probe's. What differs is the URL list: in
  // production both hosts are names, so each request depends on the resolver as well as on the
  // route.
  return probeURLs(ctx, ep.apply(directTransport()), kViaSystem, kProbeSystemLimit, ep.systemList);
}

}  // namespace vesk::core
