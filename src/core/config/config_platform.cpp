// The macOS form of the adapter and blocker configurations.
#include <charconv>

#include "core/config/singbox.h"

namespace vesk::core {

namespace {

using nlohmann::json;

// "utun" and a number below 65535 written as the system writes it: no sign and
// no leading zeros, so that the name we configure is the name we later look up.
bool isUtunName(std::string_view name) {
  if (!name.starts_with("utun")) return false;
  std::string_view num = name.substr(4);
  if (num.empty() || num.size() > 5 || (num.size() > 1 && num[0] == '0')) return false;
  unsigned v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  return ec == std::errc() && end == num.data() + num.size() && v < 65535;
}

// An absolute path in cleaned form whose last element is exactly "xray".
bool isFixedXrayPath(std::string_view p) {
  if (!p.starts_with('/') || !p.ends_with("/xray")) return false;
  size_t start = 1;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return true;
}

}  // namespace

Status adaptTunPlatform(json& cfg, const TunOptions& o) {
  if (!isUtunName(o.TunName)) return fail("macOS требует имя адаптера utunN");
  if (o.ManualRoutes) return fail("ручные Linux-маршруты недоступны на macOS");
  if (o.XrayPaths.size() != 1 || !isFixedXrayPath(o.XrayPaths[0]))
    return fail("macOS требует фиксированный абсолютный путь ядра Xray");

  json& inbounds = cfg["inbounds"];
  if (inbounds.is_array() && !inbounds.empty() && inbounds[0].is_object()) {
    json& tun = inbounds[0];
    tun.erase("strict_route");
    tun["dns_mode"] = "hijack";
    tun["auto_route"] = true;
  }
  // Any program can take the name "xray"; the core's fixed, protected path
  // cannot, so the exemption from the tunnel goes by path.
  json& rules = cfg["route"]["rules"];
  if (!rules.is_array()) rules = json::array();
  json byPath = {{"process_path", o.XrayPaths}, {"action", "route"}, {"outbound", "direct"}};
  if (rules.empty()) rules.push_back(std::move(byPath));
  else rules[0] = std::move(byPath);
  rules.insert(rules.begin(), json{{"ip_cidr", json::array({"172.19.0.2/32"})}, {"port", 53}, {"action", "hijack-dns"}});
  return ok();
}

}  // namespace vesk::core
