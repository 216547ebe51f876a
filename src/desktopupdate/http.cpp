#include "desktopupdate/http.h"

#include <optional>

#include "platform/http.h"

namespace vesk::desktopupdate {

namespace {

// Body pieces of up to 256 KiB: fewer, larger writes and digest updates per
// download than the TLS record size would give.
constexpr long kReceiveBuffer = 262144;

Error statusError(const platform::HttpResponse& r) {
  if (r.status >= 300 && r.status < 400 && !r.header("Location").empty()) {
    return Error::sentinel(std::string(kRedirectForbidden), std::string(kRedirectForbidden), ErrKind::Refused);
  }
  return Error::sentinel(std::string(kHTTPStatus), std::string(kHTTPStatus), ErrKind::Transient);
}

class PlatformClient final : public Client {
 public:
  explicit PlatformClient(CurlOptions o) : limit_(o.limit) {
    // Only the overall limit applies, as for any download: no phase limits.
    tr_.connectTimeout = Duration::zero();
    tr_.tlsTimeout = Duration::zero();
    tr_.caFile = std::move(o.caFile);
    tr_.connectTo = std::move(o.connectTo);
    tr_.httpsOnly = true;
    tr_.allowHttp2 = true;
    tr_.bufferSize = kReceiveBuffer;
  }

  Status get(const Context& ctx, const std::string& url, const BodyFn& body) override {
    platform::HttpRequest req;
    req.url = url;
    req.headers = {{"Cache-Control", "no-cache"}, {"User-Agent", std::string(kUserAgent)}};
    req.timeout = limit_;
    // Any 3xx with a location is refused below under the updater's own sentinel.
    req.refuseRedirects = false;
    req.onHead = [](const platform::HttpResponse& r) { return r.status == 200; };
    std::optional<Error> sinkErr;
    bool stopped = false;
    req.onBody = [&](std::string_view chunk) {
      auto more = body(chunk);
      if (!more) {
        sinkErr = std::move(more.error());
        return false;
      }
      if (!*more) {
        stopped = true;
        return false;
      }
      return true;
    };
    auto resp = platform::httpDo(ctx, tr_, req);
    if (stopped) return ok();
    if (sinkErr) return fail(*sinkErr);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(statusError(*resp));
    if (resp->bodyErr) return fail(*resp->bodyErr);
    return ok();
  }

 private:
  platform::HttpTransport tr_;
  Duration limit_;
};

}  // namespace

std::unique_ptr<Client> newCurlClient(CurlOptions o) { return std::make_unique<PlatformClient>(std::move(o)); }

}  // namespace vesk::desktopupdate
