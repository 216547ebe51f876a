// The updater's request operation: one GET with the fixed headers, status 200
// only, no redirects. Behind an interface so that the updater can be handed any
// client; the production one is the platform HTTP client (platform/http.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace vesk::desktopupdate {

// Receives the response body piece by piece. Returning false stops reading early
// (the request then ends successfully); an error aborts it with that error.
using BodyFn = std::function<Result<bool>(std::string_view chunk)>;

class Client {
 public:
  virtual ~Client() = default;
  // Ends early with the context's error when ctx ends. Errors: "http status"
  // (kind Transient) for any status but 200, "redirect forbidden" (kind Refused)
  // for a redirect (never followed).
  virtual Status get(const Context& ctx, const std::string& url, const BodyFn& body) = 0;
};

// Sentinel tags of the two refusals.
inline constexpr std::string_view kHTTPStatus = "http status";
inline constexpr std::string_view kRedirectForbidden = "redirect forbidden";

inline constexpr std::string_view kUserAgent = "VESK-desktop-updater/1";

struct CurlOptions {
  // Overall limit of one request.
  Duration limit = std::chrono::minutes(20);
  // PEM bundle of trusted CAs; empty means the system store.
  std::string caFile;
  // libcurl CONNECT_TO entries ("host:port:addr:port"): lets tests send the real
  // mirror names to loopback fixtures while names and certificates stay checked.
  std::vector<std::string> connectTo;
};

std::unique_ptr<Client> newCurlClient(CurlOptions o = {});

}  // namespace vesk::desktopupdate
