// Egress probes: from which public address, and in which country, an HTTPS
// request leaves the machine when sent directly, through a core's SOCKS5
// inbound, or through the system's ordinary routing and resolver. Each probe
// races two trace endpoints; the first good answer wins.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "platform/http.h"

namespace vesk::core {

struct Trace {
  std::string IP;   // as the endpoint wrote it, trimmed; never serialised
  std::string Loc;  // two-letter country code, may be empty
  std::string Via;  // "direct", "socks" or "system"
  std::string MaskedIP() const;
  bool operator==(const Trace&) const = default;
};
void to_json(nlohmann::json& j, const Trace& t);

// The user's own exits, learnt before the tunnel took the routes: the direct
// probe's first answer and, when it was learnt too, the exit of the other
// address family. Either may be empty (unknown).
struct DirectExits {
  Trace first;
  Trace other;
  bool known() const { return !first.IP.empty() || !other.IP.empty(); }
  // Whether an address is one of these own exits, of either family.
  bool holds(std::string_view ip) const;
};

// 203.0.113.7 → "203.0.x.x" (also for ::ffff:203.0.113.7), other IPv6 → "IPv6",
// anything else → "".
std::string MaskIP(std::string_view text);

inline constexpr const char* kViaDirect = "direct";
inline constexpr const char* kViaSocks = "socks";
inline constexpr const char* kViaSystem = "system";

inline constexpr const char* kTracePath = "/cdn-cgi/trace";
inline constexpr const char* kTraceWebHost = "www.cloudflare.com";
inline constexpr const char* kTraceResolverIPv4 = "1.1.1.1";
inline constexpr const char* kTraceResolverHost = "one.one.one.one";

// Overall limits of one exchange, per probe kind.
inline constexpr auto kProbeDirectLimit = std::chrono::seconds(8);
inline constexpr auto kProbeSocksLimit = std::chrono::seconds(12);
inline constexpr auto kProbeSystemLimit = std::chrono::seconds(12);
inline constexpr auto kSwitchProxyProbeLimit = std::chrono::seconds(2);
inline constexpr auto kHealthPathProbeLimit = std::chrono::seconds(3);

inline constexpr size_t kTraceBodyLimit = 4096;
inline constexpr const char* kUserAgent = "VESK-Check/1";

inline constexpr const char* kErrNoAddress = "в ответе нет адреса";
inline constexpr const char* kErrNoEndpoint = "контрольная точка не ответила";
inline constexpr const char* kTagHTTPStatus = "probe.http-status";

// Where the probes go and which certificates they trust. Production uses
// Cloudflare's trace page and the system trust store; tests point both lists at
// local fixtures signed by a test CA.
struct TraceEndpoints {
  std::vector<std::string> defaultList;  // web host, then the resolver's IPv4 literal
  std::vector<std::string> systemList;   // web host, then the resolver's host name
  std::string caFile;                    // empty: the system trust store
  std::vector<std::string> resolve;      // "host:port:addr" pins for fixtures
  static const TraceEndpoints& production();
  // Copies caFile and resolve into a transport.
  platform::HttpTransport apply(platform::HttpTransport tr) const;
};

// The HTTP client of one probe call: its transport, the overall limit of each
// exchange, and the redirect refusal.
struct ProbeClient {
  const platform::HttpTransport* transport = nullptr;
  Duration limit{0};
};

Result<Trace> ProbeDirect(const Context& ctx, const TraceEndpoints& ep = TraceEndpoints::production());
Result<Trace> ProbeSocks(const Context& ctx, int port, const std::string& user, const std::string& password,
                         const TraceEndpoints& ep = TraceEndpoints::production());
Result<Trace> ProbeSystem(const Context& ctx, const TraceEndpoints& ep = TraceEndpoints::production());
// The direct exit over one address family (4 or 6) alone: the default list's
// URLs that family can reach (an address literal of the other family is left
// out), names resolved to that family only. A machine may leave from one
// address over IPv4 and from another over IPv6; only an exit of the same family
// can be compared with each.
Result<Trace> probeDirectFamily(const Context& ctx, int family,
                                const TraceEndpoints& ep = TraceEndpoints::production());

// 4 for an IPv4 address (an IPv4-mapped IPv6 address included, it travels as
// IPv4), 6 for any other IPv6 address, 0 for text that is no address.
int addressFamily(std::string_view ip);
// Whether two texts name the same address, however each is spelt.
bool sameAddress(std::string_view a, std::string_view b);

// A fresh transport through the SOCKS5 inbound at 127.0.0.1:port.
platform::HttpTransport socksTransport(int port, const std::string& user, const std::string& password);
// A fresh transport without any proxy.
platform::HttpTransport directTransport();

// Races the URLs: the first success wins and aborts the rest; when all fail,
// the error of the last URL in list order; the caller's context ending returns
// that context's error.
Result<Trace> probeURLs(const Context& ctx, const platform::HttpTransport& tr, const std::string& via,
                        Duration limit, const std::vector<std::string>& urls);
// One request.
Result<Trace> probeURL(const Context& ctx, const ProbeClient& client, const std::string& via, const std::string& url);

// The reply's "ip" and "loc" lines (exposed for tests and fuzzing); a "loc" that
// is not two ASCII letters counts as no country.
Result<Trace> parseTrace(std::string_view body, const std::string& via);

}  // namespace vesk::core
