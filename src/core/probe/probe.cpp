#include "core/probe/probe.h"

#include <arpa/inet.h>

#include <memory>
#include <thread>

#include "common/format.h"
#include "common/queue.h"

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
  tr.socks = platform::SocksProxy{"127.0.0.1", port, user, password};
  return tr;
}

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
    else if (key == "loc") loc = std::string(trimSpace(line.substr(eq + 1)));
  }
  if (!isIP(ip)) return fail(Error(kErrNoAddress));
  return Trace{ip, loc, via};
}

Result<Trace> probeURL(const Context& ctx, const ProbeClient& client, const std::string& via, const std::string& url) {
  platform::HttpRequest req;
  req.url = url;
  req.headers = {{"User-Agent", kUserAgent}, {"Cache-Control", "no-cache"}};
  req.timeout = client.limit;
  req.maxBody = kTraceBodyLimit;
  req.refuseRedirects = true;
  auto resp = platform::httpDo(ctx, *client.transport, req);
  if (!resp) return fail(resp.error());
  // A failed body read still leaves whatever arrived usable.
  if (resp->status != 200) return fail(Error::sentinel(kTagHTTPStatus, strf("HTTP %d", resp->status)));
  return parseTrace(resp->body, via);
}

Result<Trace> probeURLs(const Context& ctx, const platform::HttpTransport& tr, const std::string& via,
                        Duration limit, const std::vector<std::string>& urls) {
  CancelScope scope(ctx);
  const Context& child = scope.ctx();
  if (auto e = ctx.err()) return fail(*e);
  if (urls.empty()) return fail(Error(kErrNoEndpoint));

  struct result {
    size_t index;
    Result<Trace> trace;
  };
  // Room for every result: a losing task never waits to deliver.
  auto results = std::make_shared<BoundedQueue<result>>(urls.size());
  ProbeClient client{&tr, limit};
  std::vector<std::jthread> tasks;
  tasks.reserve(urls.size());
  for (size_t i = 0; i < urls.size(); ++i) {
    tasks.emplace_back([&, i, results] {
      results->tryPush(result{i, probeURL(child, client, via, urls[i])});
    });
  }
  // The scope cancels the losers on every way out; the tasks are joined after
  // that (they end promptly once cancelled), so nothing outlives the call.
  struct Joiner {
    CancelScope& s;
    std::vector<std::jthread>& t;
    ~Joiner() {
      s.ctx().cancel();
      for (auto& th : t)
        if (th.joinable()) th.join();
    }
  } joiner{scope, tasks};

  std::vector<std::optional<Error>> errs(urls.size());
  for (size_t got = 0; got < urls.size(); ++got) {
    auto r = results->pop(child);
    // A request aborted by the caller's cancellation reports it too; the
    // caller's own error is what it gets back.
    if (!r || ctx.done()) return fail(ctx.errOrCanceled());
    if (r->trace) return std::move(*r->trace);
    errs[r->index] = r->trace.error();
  }
  return fail(*errs.back());
}

Result<Trace> ProbeDirect(const Context& ctx, const TraceEndpoints& ep) {
  return probeURLs(ctx, ep.apply(directTransport()), kViaDirect, kProbeDirectLimit, ep.defaultList);
}

Result<Trace> ProbeSocks(const Context& ctx, int port, const std::string& user, const std::string& password,
                         const TraceEndpoints& ep) {
  return probeURLs(ctx, ep.apply(socksTransport(port, user, password)), kViaSocks, kProbeSocksLimit, ep.defaultList);
}

Result<Trace> ProbeSystem(const Context& ctx, const TraceEndpoints& ep) {
  return probeURLs(ctx, ep.apply(directTransport()), kViaSystem, kProbeSystemLimit, ep.systemList);
}

}  // namespace vesk::core
